#pragma once
// A main loop without Qt, for programs and test programs that have no Qt application. The thread
// that makes it is its main thread: work posted from any thread, and the timers of the schedulers on
// it, run there while that thread turns the loop (run(), processEventsUntil()).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kiv/ui/main_loop.hpp"
#include "kiv/ui/scheduler.hpp"

namespace kiv::ui {

namespace detail {
class TimerQueue;
}

class PlainMainLoop final : public MainLoop {
  public:
    PlainMainLoop();
    ~PlainMainLoop() override;
    PlainMainLoop(const PlainMainLoop&) = delete;
    PlainMainLoop& operator=(const PlainMainLoop&) = delete;

    bool post(std::function<void()> work) override;
    bool isLoopThread() const override;
    // Runs the work posted before the call and the timers due by now.
    void processEvents() override;
    void quit(int status) override;
    std::unique_ptr<QuitReaction> reactToQuit(std::function<void()> react) override;

    // Turns the loop until quit(); returns the status given to quit().
    int run();

    struct Reactions;

  private:
    friend class PlainScheduler;
    void fireDueTimers();

    std::thread::id thread_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> work_;
    // Main thread only.
    std::optional<int> quitStatus_;
    std::vector<std::weak_ptr<detail::TimerQueue>> timerQueues_;
    std::shared_ptr<Reactions> reactions_;
};

// Timers on a plain main loop, on the continuous clock: they fire on the loop's turns once due.
// Dropping the scheduler stops every timer it made. Main thread of the loop, which outlives it.
class PlainScheduler final : public Scheduler {
  public:
    explicit PlainScheduler(PlainMainLoop& loop);
    ~PlainScheduler() override;
    PlainScheduler(const PlainScheduler&) = delete;
    PlainScheduler& operator=(const PlainScheduler&) = delete;

    double now() const override;
    Timer oneShot(double seconds, std::function<void()> fire) override;
    Timer repeating(double interval, std::function<void()> tick) override;

  private:
    std::shared_ptr<detail::TimerQueue> queue_;
};

}  // namespace kiv::ui
