/*
 * Answers from the running Qt application, so it is false until a QGuiApplication exists, and
 * false on platforms without a visible screen.
 */
#include "kiv/ui/display.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace kiv::ui {

bool displayAvailable() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    return QGuiApplication::primaryScreen() != nullptr;
}

}  // namespace kiv::ui
