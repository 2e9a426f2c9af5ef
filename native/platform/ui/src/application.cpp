#include "kiv/ui/application.hpp"

#include <unistd.h>

#include <QApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/ui/qt_main_loop.hpp"

namespace kiv::ui {

namespace {

using foundation::LibraryLogLevel;

foundation::LibraryLog& qtLog() {
    // Never destroyed: Qt may report while static objects go away at exit.
    static auto* const kLog = new foundation::LibraryLog;
    return *kLog;
}

LibraryLogLevel levelOf(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return LibraryLogLevel::debug;
        case QtInfoMsg:
            return LibraryLogLevel::info;
        case QtWarningMsg:
            return LibraryLogLevel::warning;
        case QtCriticalMsg:
        case QtFatalMsg:
            return LibraryLogLevel::error;
    }
    return LibraryLogLevel::error;
}

void logQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // A fatal message is the last word before Qt aborts: it is written whatever the level.
    if (type != QtFatalMsg && !qtLog().admits(levelOf(type))) return;
    qtLog().write(message.toStdString());
}

bool isUnset(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

// Qt needs a platform plugin even when no window is ever shown, so the choice is made before the
// application exists.
void choosePlatform(const ApplicationOptions& options) {
    if (hasDisplay()) return;
    switch (options.withoutDisplay) {
        case WithoutDisplay::offscreen:
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            return;
        case WithoutDisplay::refuse:
            foundation::LineLog(options.log.prefix)
                .write("no display to show windows on (DISPLAY is not set)");
            // Nothing has started that an exit handler must end, and Qt's own statics may not be
            // ready to be destroyed yet.
            std::fflush(nullptr);
            ::_exit(kNoDisplayStatus);
    }
}

}  // namespace

void routeQtMessages(foundation::LibraryLogOptions options) {
    qtLog().install(std::move(options));
    qInstallMessageHandler(&logQtMessage);
}

bool hasDisplay() {
    return !isUnset("QT_QPA_PLATFORM") || !isUnset("DISPLAY") || !isUnset("WAYLAND_DISPLAY");
}

Application::Application(int& argc, char** argv, ApplicationOptions options) {
    // Routed first: Qt reports while the application is made (a missing runtime folder, a platform
    // plugin that cannot start).
    if (!options.log.prefix.empty()) routeQtMessages(options.log);
    choosePlatform(options);
    installQtMainLoop();
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(options.quitOnLastWindowClosed);
}

Application::~Application() = default;

int Application::exec() {
    return QApplication::exec();
}

void Application::quit(int status) {
    quitMainLoop(status);
}

}  // namespace kiv::ui
