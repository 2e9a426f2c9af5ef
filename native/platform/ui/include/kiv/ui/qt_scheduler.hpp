#pragma once
// The scheduler of the running program: precise Qt timers on the main loop and the continuous clock.
#include <memory>

#include "kiv/ui/scheduler.hpp"

namespace kiv::ui {

class QtScheduler final : public Scheduler {
  public:
    // Made on the main thread once the application exists. Dropping it stops every timer it made.
    QtScheduler();
    ~QtScheduler() override;
    QtScheduler(const QtScheduler&) = delete;
    QtScheduler& operator=(const QtScheduler&) = delete;

    double now() const override;
    Timer oneShot(double seconds, std::function<void()> fire) override;
    Timer repeating(double interval, std::function<void()> tick) override;

    class Driver;

  private:
    std::shared_ptr<Driver> driver_;
};

}  // namespace kiv::ui
