#pragma once
// The exporter's main menu: the application's own (empty) menu, and the editing and window
// commands with their usual shortcuts, for the focused editor window.
#include <memory>

class QMenuBar;

namespace kiv::exporter::HelperMenu {

// A new menu: "KIV Native Exporter" (no items, so no Quit), "Edit" and "Window". An action goes to
// the focused widget of the active window, as far as that widget offers it. Main thread.
std::unique_ptr<QMenuBar> make();

// Makes the menu the application's main menu for the rest of the process; every editor window
// made afterwards answers its shortcuts. Main thread.
void install(std::unique_ptr<QMenuBar> menu);

// The installed main menu, or null.
QMenuBar* installed();

}  // namespace kiv::exporter::HelperMenu
