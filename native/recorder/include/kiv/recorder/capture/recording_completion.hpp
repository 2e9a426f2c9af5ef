#pragma once
// A one-shot outcome of the main thread: one party settles it once, with success or an error, and
// any number of coroutines wait for it. The recorders turn their capture callbacks into something
// their start and stop can wait for with it.
#include <coroutine>
#include <optional>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::recorder {

class RecordingCompletion {
  public:
    class Awaiter;

    RecordingCompletion() = default;
    RecordingCompletion(const RecordingCompletion&) = delete;
    RecordingCompletion& operator=(const RecordingCompletion&) = delete;

    // The first outcome wins; later calls change nothing. The waiters are resumed at once, inside
    // this call, in the order in which they began to wait, each up to its next suspension. Nothing
    // of the completion is touched after the first is resumed, so a waiter may drop it.
    void resolve(foundation::Status outcome);

    // `co_await completion.wait()` gives the outcome; at once, without suspending, when it is
    // already settled.
    Awaiter wait();

    bool isSettled() const { return result_.has_value(); }

    class Awaiter {
      public:
        explicit Awaiter(RecordingCompletion& completion) : completion_(completion) {}
        bool await_ready() {
            if (completion_.result_) outcome_ = completion_.result_;
            return outcome_.has_value();
        }
        void await_suspend(std::coroutine_handle<> handle) {
            completion_.waiters_.push_back({handle, &outcome_});
        }
        foundation::Status await_resume() { return std::move(*outcome_); }

      private:
        RecordingCompletion& completion_;
        std::optional<foundation::Status> outcome_;
    };

  private:
    struct Waiter {
        std::coroutine_handle<> handle;
        std::optional<foundation::Status>* outcome;
    };

    // Dropping a pending completion resumes nobody: its owner settles it first.
    std::optional<foundation::Status> result_;
    std::vector<Waiter> waiters_;
};

}  // namespace kiv::recorder
