#pragma once
// Whether this process can show windows to a person.

namespace kiv::ui {

// True when windows can be shown: a graphical application on a real display (not the offscreen or
// minimal platform, and with a screen). Main thread.
bool displayAvailable();

}  // namespace kiv::ui
