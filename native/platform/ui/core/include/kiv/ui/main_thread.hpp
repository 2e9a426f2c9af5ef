#pragma once
// The main-thread executor: work from any thread runs on a later turn of the main loop, the one
// installed through main_loop.hpp.
#include <coroutine>
#include <functional>

namespace kiv::ui {

// Queues the work on the main loop. False (and the work is dropped) when there is no main loop.
bool postToMainThread(std::function<void()> work);

// True on the thread that runs the application's main loop.
bool isMainThread();

// `co_await resumeOnMainThread()` continues the coroutine on the main thread: at once when it is
// already there, else on a later turn of the main loop. Without a main loop the coroutine goes on
// where it is, as there is no main loop to move to.
class MainThreadAwaiter {
  public:
    bool await_ready() const noexcept { return isMainThread(); }
    bool await_suspend(std::coroutine_handle<> handle);
    void await_resume() const noexcept {}
};

inline MainThreadAwaiter resumeOnMainThread() {
    return {};
}

}  // namespace kiv::ui
