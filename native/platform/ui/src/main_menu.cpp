#include "kiv/ui/main_menu.hpp"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QWidget>

#include <memory>

namespace kiv::ui {
namespace {

struct InstalledMenus {
    std::vector<Menu> menus;
    // Kept for the life of the process, like an application's main menu; its actions are what the
    // windows are given.
    QMenuBar* bar = nullptr;
};

InstalledMenus& installedMenus() {
    static InstalledMenus state;
    return state;
}

// Sends an editing command to the focused widget when it has a slot of that name; there is no other
// first responder to pass it to.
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

void addItem(QMenu& menu, const MenuItem& item) {
    if (item.title.empty()) {
        menu.addSeparator();
        return;
    }
    QAction* action = menu.addAction(QString::fromStdString(item.title));
    action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut), QKeySequence::PortableText));
    // A shortcut belongs to the window the action is added to, so each window answers its own.
    action->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(action, &QAction::triggered, action, [command = item.command, work = item.perform] {
        if (command != MenuCommand::custom) {
            perform(command);
        } else if (work) {
            work();
        }
    });
}

}  // namespace

void installMainMenu(std::vector<Menu> menus) {
    InstalledMenus& state = installedMenus();
    if (state.bar) state.bar->deleteLater();
    state.bar = nullptr;
    state.menus = std::move(menus);
    if (state.menus.empty()) return;
    state.bar = new QMenuBar();
    for (const Menu& menu : state.menus) {
        QMenu* added = state.bar->addMenu(QString::fromStdString(menu.title));
        for (const MenuItem& item : menu.items) addItem(*added, item);
    }
}

const std::vector<Menu>& installedMainMenu() {
    return installedMenus().menus;
}

void addMainMenuShortcuts(QWidget& window) {
    QMenuBar* bar = installedMenus().bar;
    if (!bar) return;
    for (QAction* top : bar->actions()) {
        if (QMenu* menu = top->menu()) window.addActions(menu->actions());
    }
}

void perform(MenuCommand command) {
    switch (command) {
        case MenuCommand::custom:
            return;
        case MenuCommand::undo:
            return sendToFocus("undo");
        case MenuCommand::redo:
            return sendToFocus("redo");
        case MenuCommand::cut:
            return sendToFocus("cut");
        case MenuCommand::copy:
            return sendToFocus("copy");
        case MenuCommand::paste:
            return sendToFocus("paste");
        case MenuCommand::selectAll:
            return sendToFocus("selectAll");
        case MenuCommand::closeWindow:
            if (QWidget* active = activeWindow()) active->close();
            return;
        case MenuCommand::minimizeWindow:
            if (QWidget* active = activeWindow()) active->showMinimized();
            return;
    }
}

}  // namespace kiv::ui
