#pragma once
// Coroutine tasks. A task starts running when it is called and runs until its first suspension.
// `co_await task` gives the task's value once it has finished, or throws what the task threw.
// Dropping the Task value does not stop the coroutine: it finishes on its own and frees itself (what
// it throws then is dropped with it). A task that waits for something that went with its owner can
// never finish: it is abandoned (see OwnedSleeps), and then freed once no Task value holds it, and
// with it every task that awaits it.
#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/ui/main_thread.hpp"

namespace kiv::ui {

template <class T = void>
class Task;

namespace detail {

class TaskPromiseBase {
  public:
    std::suspend_never initial_suspend() const noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept {
            TaskPromiseBase& promise = finished.promise();
            const int before = promise.flags_.fetch_or(kFinished, std::memory_order_acq_rel);
            if ((before & kAwaited) != 0) return promise.continuation_;
            if ((before & kDropped) != 0) finished.destroy();
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() const noexcept { return {}; }

    void unhandled_exception() noexcept { exception_ = std::current_exception(); }

    bool finished() const noexcept { return (flags_.load(std::memory_order_acquire) & kFinished) != 0; }

    // Sets the coroutine to resume once this one finishes; false when it has finished already.
    // `awaitingTask` is that coroutine's promise when it is a task too.
    bool awaitedBy(std::coroutine_handle<> continuation, TaskPromiseBase* awaitingTask) noexcept {
        continuation_ = continuation;
        awaitingTask_ = awaitingTask;
        return (flags_.fetch_or(kAwaited, std::memory_order_acq_rel) & kFinished) == 0;
    }

    // The Task value let go of the coroutine; true when the caller is to free it (it has finished,
    // or it never will).
    bool release() noexcept {
        return (flags_.fetch_or(kDropped, std::memory_order_acq_rel) & (kFinished | kAbandoned)) != 0;
    }

    friend void abandon(TaskPromiseBase& waiting) noexcept;

    void rethrowIfFailed() const {
        if (exception_) std::rethrow_exception(exception_);
    }

  private:
    static constexpr int kFinished = 1;
    static constexpr int kAwaited = 2;
    static constexpr int kDropped = 4;
    static constexpr int kAbandoned = 8;

  protected:
    void setSelf(std::coroutine_handle<> self) noexcept { self_ = self; }

  private:
    // Whichever of the coroutine's end (or its abandonment) and the Task's drop comes second frees
    // the coroutine.
    std::atomic<int> flags_{0};
    std::coroutine_handle<> self_;
    std::coroutine_handle<> continuation_;
    TaskPromiseBase* awaitingTask_ = nullptr;
    std::exception_ptr exception_;
};

// The task coroutine `waiting` is suspended on something that will never resume it: it and the
// tasks that await it, one the other, are abandoned. Each is freed once no Task value holds it; a
// task frees the one it awaits as it goes, so they go from the outermost in. Main thread.
inline void abandon(TaskPromiseBase& waiting) noexcept {
    std::vector<TaskPromiseBase*> unheld;
    for (TaskPromiseBase* task = &waiting; task; task = task->awaitingTask_) {
        const int before = task->flags_.fetch_or(TaskPromiseBase::kAbandoned, std::memory_order_acq_rel);
        if ((before & TaskPromiseBase::kDropped) != 0) unheld.push_back(task);
    }
    // Only these are freed here: nobody else holds them, so freeing the outer ones leaves them be.
    for (auto task = unheld.rbegin(); task != unheld.rend(); ++task) (*task)->self_.destroy();
}

template <class T>
class TaskPromise final : public TaskPromiseBase {
  public:
    Task<T> get_return_object() noexcept;
    template <class U>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { value_.emplace(std::forward<U>(value)); }
    T result() {
        rethrowIfFailed();
        return std::move(*value_);
    }

  private:
    std::optional<T> value_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
  public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void result() const { rethrowIfFailed(); }
};

}  // namespace detail

template <class T>
class Task {
  public:
    using promise_type = detail::TaskPromise<T>;

    Task() = default;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            let();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() { let(); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // True once the coroutine has finished (or when there is none).
    bool isReady() const { return !handle_ || handle_.promise().finished(); }

    auto operator co_await() const noexcept { return Awaiter{handle_}; }

  private:
    friend promise_type;

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;
        bool await_ready() const noexcept { return handle.promise().finished(); }
        template <class Waiter>
        bool await_suspend(std::coroutine_handle<Waiter> waiter) noexcept {
            detail::TaskPromiseBase* waitingTask = nullptr;
            if constexpr (std::is_base_of_v<detail::TaskPromiseBase, Waiter>) waitingTask = &waiter.promise();
            return handle.promise().awaitedBy(waiter, waitingTask);
        }
        T await_resume() { return handle.promise().result(); }
    };

    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

    void let() noexcept {
        if (handle_ && handle_.promise().release()) handle_.destroy();
        handle_ = {};
    }

    std::coroutine_handle<promise_type> handle_;
};

template <class T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
    const auto self = std::coroutine_handle<TaskPromise<T>>::from_promise(*this);
    setSelf(self);
    return Task<T>(self);
}

inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
    const auto self = std::coroutine_handle<TaskPromise<void>>::from_promise(*this);
    setSelf(self);
    return Task<void>(self);
}

namespace detail {
// The callable is a parameter, so it lives in this coroutine's frame for as long as the task it
// started: a coroutine lambda's captures would otherwise die with the lambda object while the task
// still uses them.
template <class F>
Task<> runOwning(F makeTask) {
    co_await makeTask();
}
}  // namespace detail

// Starts `makeTask()` (a callable returning Task<>) as a new task on a later turn of the main loop
// and returns at once; callable from any thread. False when there is no main loop.
template <class F>
bool startTask(F makeTask) {
    static_assert(std::is_invocable_r_v<Task<>, F&>, "startTask needs a callable that returns Task<>");
    return postToMainThread(
        [makeTask = std::move(makeTask)]() mutable { (void)detail::runOwning(std::move(makeTask)); });
}

}  // namespace kiv::ui
