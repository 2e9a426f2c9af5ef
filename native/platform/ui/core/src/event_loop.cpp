/*
 * Polls rather than blocks: each round handles what the installed loop has waiting, asks the
 * condition again and naps briefly.
 */
#include "kiv/ui/event_loop.hpp"

#include <thread>

#include "kiv/ui/main_loop.hpp"

namespace kiv::ui {

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::shared_ptr<MainLoop> loop = installedMainLoop();
    while (!done()) {
        // Comes after the condition, so a zero timeout still gives true when the condition already
        // holds.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (loop) loop->processEvents();
        if (done()) break;
        // Work posted from other threads arrives while we nap; a millisecond keeps tests fast.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // For 50 ms the limit is 100 ms, so the condition ends the wait.
    processEventsUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration * 2);
}

}  // namespace kiv::ui
