#pragma once
// The exporter's main menu: the application's own (empty) menu, and the editing and window
// commands with their usual shortcuts, for the focused editor window.
#include <vector>

#include "kiv/ui/main_menu.hpp"

namespace kiv::exporter {

struct HelperMenu {
    HelperMenu() = delete;

    // "KIV Native Exporter" (no items, so no Quit), "Edit" and "Window". A command goes to the focused
    // widget of the active window, as far as that widget offers it.
    static std::vector<ui::Menu> make();

    // Makes the menus the application's main menu for the rest of the process; every editor window
    // made afterwards answers their shortcuts. Main thread.
    static void install(std::vector<ui::Menu> menus);
};

}  // namespace kiv::exporter
