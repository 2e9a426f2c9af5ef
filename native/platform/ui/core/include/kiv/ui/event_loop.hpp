#pragma once
// Turning the installed main loop by hand, for code (and tests) that must wait on the main thread for
// work that other threads post to it.
#include <chrono>
#include <functional>

namespace kiv::ui {

// Processes the main loop's events until `done()` answers true (true) or the timeout has passed
// (false). Main thread only.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes the main loop's events for this long. Main thread only.
void processEventsFor(std::chrono::milliseconds duration);

}  // namespace kiv::ui
