/*
 * Describes the application, Edit and Window menus as data, with their shortcuts and commands, and
 * hands a list of menus to the ui library to install as the main menu.
 */
#include "kiv/exporter/effects/helper_menu.hpp"

namespace kiv::exporter {

namespace {

using ui::MenuCommand;
using ui::MenuItem;

}  // namespace

std::vector<ui::Menu> HelperMenu::make() {
    return {
        {"KIV Native Exporter", {}},
        {"Edit",
         {
             {"Undo", "Ctrl+Z", MenuCommand::undo},
             {"Redo", "Ctrl+Shift+Z", MenuCommand::redo},
             MenuItem::separator(),
             {"Cut", "Ctrl+X", MenuCommand::cut},
             {"Copy", "Ctrl+C", MenuCommand::copy},
             {"Paste", "Ctrl+V", MenuCommand::paste},
             {"Select All", "Ctrl+A", MenuCommand::selectAll},
         }},
        {"Window",
         {
             {"Close", "Ctrl+W", MenuCommand::closeWindow},
             {"Minimize", "Ctrl+M", MenuCommand::minimizeWindow},
         }},
    };
}

// Takes the list by value and moves it on, so the result of make() can be passed directly.
void HelperMenu::install(std::vector<ui::Menu> menus) {
    ui::installMainMenu(std::move(menus));
}

}  // namespace kiv::exporter
