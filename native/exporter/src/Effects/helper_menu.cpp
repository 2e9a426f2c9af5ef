#include "kiv/exporter/Effects/helper_menu.hpp"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QWidget>

namespace kiv::exporter::HelperMenu {
namespace {

// Sends an editing command to the focused widget when it has a slot of that name (text fields and
// editable menus do); there is no other first responder to pass it to.
void sendToFocus(const char* slot) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    const QMetaObject* meta = focus->metaObject();
    if (meta->indexOfMethod(QMetaObject::normalizedSignature((std::string(slot) + "()").c_str())) >= 0) {
        QMetaObject::invokeMethod(focus, slot);
    }
}

QWidget* activeWindow() {
    QWidget* window = QApplication::activeWindow();
    if (!window) {
        if (QWidget* focus = QApplication::focusWidget()) window = focus->window();
    }
    return window;
}

QAction* addItem(QMenu* menu, const QString& title, const QKeySequence& keys, std::function<void()> perform) {
    QAction* action = menu->addAction(title);
    action->setShortcut(keys);
    // A shortcut belongs to the window the action is added to, so each editor window answers its own.
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, action, [perform = std::move(perform)] { perform(); });
    return action;
}

QMenuBar*& installedMenu() {
    static QMenuBar* menu = nullptr;
    return menu;
}

}  // namespace

std::unique_ptr<QMenuBar> make() {
    auto bar = std::make_unique<QMenuBar>();
    bar->addMenu(QStringLiteral("KIV Native Exporter"));

    QMenu* edit = bar->addMenu(QStringLiteral("Edit"));
    addItem(edit, QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), [] { sendToFocus("undo"); });
    addItem(edit, QStringLiteral("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z),
            [] { sendToFocus("redo"); });
    edit->addSeparator();
    addItem(edit, QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), [] { sendToFocus("cut"); });
    addItem(edit, QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), [] { sendToFocus("copy"); });
    addItem(edit, QStringLiteral("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), [] { sendToFocus("paste"); });
    addItem(edit, QStringLiteral("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A),
            [] { sendToFocus("selectAll"); });

    QMenu* window = bar->addMenu(QStringLiteral("Window"));
    addItem(window, QStringLiteral("Close"), QKeySequence(Qt::CTRL | Qt::Key_W), [] {
        if (QWidget* active = activeWindow()) active->close();
    });
    addItem(window, QStringLiteral("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), [] {
        if (QWidget* active = activeWindow()) active->showMinimized();
    });
    return bar;
}

void install(std::unique_ptr<QMenuBar> menu) {
    // Kept for the life of the process, like an application's main menu; a second install
    // replaces the menu for windows made from then on.
    QMenuBar*& slot = installedMenu();
    if (slot) slot->deleteLater();
    slot = menu.release();
}

QMenuBar* installed() {
    return installedMenu();
}

}  // namespace kiv::exporter::HelperMenu
