#pragma once
// Coroutine tasks on the main loop. A task starts running when it is called and runs until its first
// suspension; dropping the Task value does not stop it (it finishes on its own, freeing itself).
#include <QCoro/QCoroTask>

#include <type_traits>
#include <utility>

#include "kiv/ui/main_thread.hpp"

namespace kiv::ui {

template <class T = void>
using Task = QCoro::Task<T>;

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
// and returns at once; callable from any thread. False when there is no application.
template <class F>
bool startTask(F makeTask) {
    static_assert(std::is_invocable_r_v<Task<>, F&>, "startTask needs a callable that returns Task<>");
    return postToMainThread(
        [makeTask = std::move(makeTask)]() mutable { detail::runOwning(std::move(makeTask)); });
}

}  // namespace kiv::ui
