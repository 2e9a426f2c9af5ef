#pragma once
// Qt's main loop as the process's main loop: work handed to the main thread goes to the Qt
// application's loop, whichever application object made it.
namespace kiv::ui {

// Installs Qt's loop (once; later calls do nothing). Application and TestApplication call it as they
// start. Until a Qt application exists the loop takes no work, as it has nowhere to run it.
void installQtMainLoop();

}  // namespace kiv::ui
