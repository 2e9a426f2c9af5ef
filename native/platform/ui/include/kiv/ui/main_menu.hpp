#pragma once
// The application's main menu: a few menus of commands with their shortcuts, installed once for the
// process. A window answers the menu's shortcuts once it has been given them.
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

namespace kiv::ui {

// The commands every program's menu may offer; `custom` runs the item's own work.
enum class MenuCommand { custom, undo, redo, cut, copy, paste, selectAll, closeWindow, minimizeWindow };

struct MenuItem {
    MenuItem() = default;
    MenuItem(std::string title, std::string shortcut, MenuCommand command, std::function<void()> perform = {})
        : title(std::move(title)),
          shortcut(std::move(shortcut)),
          command(command),
          perform(std::move(perform)) {}

    static MenuItem separator() { return {}; }

    std::string title;     // empty for a separator
    std::string shortcut;  // in portable text, such as "Ctrl+Shift+Z"; empty for none
    MenuCommand command = MenuCommand::custom;
    std::function<void()> perform;  // for a custom command
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

// Makes the menus the application's main menu for the rest of the process, in place of any before;
// no menus removes it. Windows given the shortcuts before keep the old ones. Main thread, with the
// application up.
void installMainMenu(std::vector<Menu> menus);

// The installed menus; empty when there are none.
const std::vector<Menu>& installedMainMenu();

// Gives the window the installed menu's shortcuts: each answers while the window is active. Main
// thread.
void addMainMenuShortcuts(QWidget& window);

// Runs a command as its menu item would: an editing command goes to the focused widget as far as
// that widget offers it (text fields and editable menus do), a window command to the active window.
void perform(MenuCommand command);

}  // namespace kiv::ui
