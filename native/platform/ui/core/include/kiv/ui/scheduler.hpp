#pragma once
// Timers and sleeps of the main thread behind one interface: QtScheduler runs them on the main loop,
// VirtualScheduler on a clock that moves only when a test moves it, so watchdogs of many seconds and
// fast ticks run at once and in a fixed order.
#include <coroutine>
#include <functional>
#include <memory>

namespace kiv::ui {

// The handle of a scheduled timer. Invalidating it, or dropping the handle, stops the timer: a
// callback never outlives the handle of its timer.
class Timer {
  public:
    class Control {
      public:
        virtual ~Control() = default;
        virtual void cancel() = 0;
        virtual bool isActive() const = 0;
    };

    Timer() = default;
    explicit Timer(std::shared_ptr<Control> control) : control_(std::move(control)) {}
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { invalidate(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void invalidate();
    // True while a one-shot timer has not fired yet, or a repeating one has not been stopped.
    bool isValid() const { return control_ && control_->isActive(); }

  private:
    std::shared_ptr<Control> control_;
};

class SleepAwaiter;

// Every call belongs to the main thread; callbacks run there.
class Scheduler {
  public:
    virtual ~Scheduler() = default;

    // Seconds on the scheduler's continuous clock, the clock of waits and watchdogs.
    virtual double now() const = 0;

    // Calls `fire` once, after `seconds` (at the earliest on the next turn of the loop).
    virtual Timer oneShot(double seconds, std::function<void()> fire) = 0;

    // Calls `tick` every `interval` seconds (never faster than once a millisecond) until the handle is
    // invalidated or dropped. Ticks keep to the schedule set at the start rather than drifting by
    // the time each callback takes.
    virtual Timer repeating(double interval, std::function<void()> tick) = 0;

    // `co_await scheduler.sleep(0.1)` suspends the calling coroutine for that long on this scheduler.
    SleepAwaiter sleep(double seconds);
};

class SleepAwaiter {
  public:
    SleepAwaiter(Scheduler& scheduler, double seconds) : scheduler_(scheduler), seconds_(seconds) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        timer_ = scheduler_.oneShot(seconds_, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

  private:
    Scheduler& scheduler_;
    double seconds_;
    Timer timer_;
};

inline SleepAwaiter Scheduler::sleep(double seconds) {
    return SleepAwaiter(*this, seconds);
}

}  // namespace kiv::ui
