#pragma once
// The sleeps of one owner on the main thread (a part of a model). A coroutine still asleep in one of
// them when the owner goes can never go on: it is freed then, with the tasks that await it, and its
// timer stops, so that nothing of it runs on in what the owner left behind.
#include <coroutine>
#include <memory>
#include <type_traits>
#include <vector>

#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::ui {

class OwnedSleeps {
    struct Asleep;

  public:
    class Sleep;

    explicit OwnedSleeps(Scheduler& scheduler);
    ~OwnedSleeps();
    OwnedSleeps(const OwnedSleeps&) = delete;
    OwnedSleeps& operator=(const OwnedSleeps&) = delete;

    // `co_await sleeps.sleep(0.1)` suspends the calling coroutine for that long on the scheduler.
    Sleep sleep(double seconds);

    class Sleep {
      public:
        Sleep(std::shared_ptr<Asleep> asleep, Scheduler& scheduler, double seconds);
        ~Sleep();
        Sleep(const Sleep&) = delete;
        Sleep& operator=(const Sleep&) = delete;

        bool await_ready() const noexcept { return false; }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) {
            detail::TaskPromiseBase* task = nullptr;
            if constexpr (std::is_base_of_v<detail::TaskPromiseBase, Promise>) task = &handle.promise();
            suspend(handle, task);
        }
        void await_resume() const noexcept {}

      private:
        friend class OwnedSleeps;
        void suspend(std::coroutine_handle<> handle, detail::TaskPromiseBase* task);
        void leave();
        void abandon();

        std::shared_ptr<Asleep> asleep_;
        Scheduler& scheduler_;
        double seconds_;
        Timer timer_;
        detail::TaskPromiseBase* task_ = nullptr;
        bool listed_ = false;
    };

  private:
    // The sleeps whose coroutines are suspended now; shared with them, as a task the owner holds
    // may be freed after the owner.
    struct Asleep {
        std::vector<Sleep*> sleeps;
    };

    Scheduler& scheduler_;
    std::shared_ptr<Asleep> asleep_;
};

}  // namespace kiv::ui
