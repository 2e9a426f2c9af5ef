#pragma once
// A scheduler on virtual time for tests: nothing fires until the test moves the clock, and then every
// timer due fires in time order at once, with now() at its due time.
#include <cstddef>
#include <memory>

#include "kiv/ui/scheduler.hpp"

namespace kiv::ui {

namespace detail {
class TimerQueue;
}

class VirtualScheduler final : public Scheduler {
  public:
    explicit VirtualScheduler(double start = 0);
    ~VirtualScheduler() override;
    VirtualScheduler(const VirtualScheduler&) = delete;
    VirtualScheduler& operator=(const VirtualScheduler&) = delete;

    double now() const override;
    Timer oneShot(double seconds, std::function<void()> fire) override;
    Timer repeating(double interval, std::function<void()> tick) override;

    // Moves the clock forward by `seconds`, firing every timer that falls due on the way, also those
    // that the callbacks schedule meanwhile. Timers due at the same moment fire in the order in which
    // they were armed (a repeating timer is armed again each time it fires).
    void advance(double seconds);
    // Moves the clock to the earliest timer and fires it; false when no timer is pending.
    bool fireNext();
    std::size_t pendingTimers() const;

  private:
    std::shared_ptr<detail::TimerQueue> queue_;
};

}  // namespace kiv::ui
