#pragma once
// A one-shot hand-over to a waiting coroutine, for parties that race to answer it: the first
// resume() delivers its value, every later one is dropped. The waiter always continues on a later
// turn of the main loop, never inside the resume() call, so a party may resume from any thread or
// from inside a callback of an object that the waiter goes on to destroy.
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "kiv/ui/main_thread.hpp"

namespace kiv::ui {

template <class T>
class ResumeOnce {
  public:
    ResumeOnce() : state_(std::make_shared<State>()) {}

    // True when this call delivered the value.
    bool resume(T value) const {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value) return false;
            state_->value.emplace(std::move(value));
            waiter = std::exchange(state_->waiter, {});
        }
        if (waiter && !postToMainThread([waiter] { waiter.resume(); })) waiter.resume();
        return true;
    }

    bool await_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }
    bool await_suspend(std::coroutine_handle<> waiter) const {
        std::lock_guard lock(state_->mutex);
        if (state_->value) return false;
        state_->waiter = waiter;
        return true;
    }
    T await_resume() const {
        std::lock_guard lock(state_->mutex);
        return std::move(*state_->value);
    }

  private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state_;
};

// `auto step = onWorker(work); co_await step;` runs `work` on a thread of its own and goes on with
// its result on a later turn of the main loop (on the worker without an application), so that
// commands and ticks are handled while the work reads and writes its files. The work owns copies of
// what it reads. The awaiter is a named local: GCC 12 ends a temporary awaiter's life too early in a
// co_return statement.
template <class F>
ResumeOnce<std::invoke_result_t<F&>> onWorker(F work) {
    ResumeOnce<std::invoke_result_t<F&>> done;
    std::thread([done, work = std::move(work)]() mutable { done.resume(work()); }).detach();
    return done;
}

}  // namespace kiv::ui
