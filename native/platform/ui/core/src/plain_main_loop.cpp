/*
 * Runs a main loop without a GUI toolkit: posted work, quit reactions and timers all run on the
 * thread that called run() or processEvents(). A turn first drains the work queue, then fires the
 * timers that are due in the queues registered by schedulers. The mutex guards the work queue
 * alone, so post() and quit() may come from other threads, while timers, reactions and the quit
 * status belong to the loop's thread. Schedulers own their queues and the loop only watches them,
 * so dropping a scheduler drops its timers.
 */
#include "kiv/ui/plain_main_loop.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kiv/foundation/clock.hpp"
#include "timer_queue.hpp"

namespace kiv::ui {

struct PlainMainLoop::Reactions {
    uint64_t lastId = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> entries;
};

namespace {

class PlainQuitReaction final : public QuitReaction {
  public:
    PlainQuitReaction(std::weak_ptr<PlainMainLoop::Reactions> reactions, uint64_t id)
        : reactions_(std::move(reactions)), id_(id) {}
    ~PlainQuitReaction() override {
        // The reactions are held weakly, so a handle that outlives the loop finds nothing to
        // remove.
        if (auto reactions = reactions_.lock())
            std::erase_if(reactions->entries, [this](const auto& entry) { return entry.first == id_; });
    }
    PlainQuitReaction(const PlainQuitReaction&) = delete;
    PlainQuitReaction& operator=(const PlainQuitReaction&) = delete;

  private:
    std::weak_ptr<PlainMainLoop::Reactions> reactions_;
    uint64_t id_;
};

}  // namespace

PlainMainLoop::PlainMainLoop()
    : thread_(std::this_thread::get_id()), reactions_(std::make_shared<Reactions>()) {}

PlainMainLoop::~PlainMainLoop() = default;

bool PlainMainLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    // Notified after the lock is released, so the woken loop need not wait for the mutex.
    posted_.notify_one();
    return true;
}

bool PlainMainLoop::isLoopThread() const {
    return std::this_thread::get_id() == thread_;
}

void PlainMainLoop::fireDueTimers() {
    std::erase_if(timerQueues_, [](const auto& queue) { return queue.expired(); });
    // By a copy: a callback may make or drop schedulers.
    const auto queues = timerQueues_;
    const double now = foundation::continuousSeconds();
    for (const auto& weak : queues) {
        // Held for the firing: a callback may drop the scheduler.
        if (std::shared_ptr<detail::TimerQueue> queue = weak.lock()) {
            // The limit stays fixed while callbacks run. A repeating timer catches up on missed
            // ticks: armed at 0 with interval 0.01, it fires three times when the limit is 0.035.
            while (queue->fireEarliest(now)) {
            }
            queue->now = std::max(queue->now, now);
        }
    }
}

void PlainMainLoop::processEvents() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the items run without the lock and may post again; what they post waits
        // for the next turn.
        work.swap(work_);
    }
    for (auto& item : work) item();
    fireDueTimers();
}

void PlainMainLoop::quit(int status) {
    // Queued even on the main thread, so a quit asked for before run() still ends the loop.
    post([this, status] {
        // The first quit sets the status; a later one in the same run neither changes it nor runs
        // the reactions again.
        if (quitStatus_) return;
        quitStatus_ = status;
        // Copied because a reaction may add or drop reactions, which would upset a walk over the
        // live list.
        const auto entries = reactions_->entries;
        for (const auto& entry : entries) entry.second();
    });
}

std::unique_ptr<QuitReaction> PlainMainLoop::reactToQuit(std::function<void()> react) {
    const uint64_t id = ++reactions_->lastId;
    reactions_->entries.emplace_back(id, std::move(react));
    return std::make_unique<PlainQuitReaction>(reactions_, id);
}

int PlainMainLoop::run() {
    quitStatus_.reset();
    while (!quitStatus_) {
        processEvents();
        if (quitStatus_) break;
        // Sleeps until work is posted, or for a millisecond, the resolution of the timers.
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before sleeping, so work posted just after the
        // turn ended is not left waiting.
        posted_.wait_for(lock, std::chrono::milliseconds(1), [this] { return !work_.empty(); });
    }
    return *quitStatus_;
}

PlainScheduler::PlainScheduler(PlainMainLoop& loop) : queue_(std::make_shared<detail::TimerQueue>()) {
    queue_->now = foundation::continuousSeconds();
    loop.timerQueues_.push_back(queue_);
}

PlainScheduler::~PlainScheduler() = default;

double PlainScheduler::now() const {
    return foundation::continuousSeconds();
}

Timer PlainScheduler::oneShot(double seconds, std::function<void()> fire) {
    // Armed from the present moment; the queue's clock moves only at the loop's turns.
    queue_->now = std::max(queue_->now, now());
    return detail::TimerQueue::handle(queue_, queue_->add(seconds, 0, std::move(fire)));
}

Timer PlainScheduler::repeating(double interval, std::function<void()> tick) {
    queue_->now = std::max(queue_->now, now());
    // An interval of zero would mark the timer as one-shot, so the minimum also keeps it
    // repeating: repeating(0) ticks every 0.001 seconds, first one interval after arming.
    return detail::TimerQueue::handle(
        queue_, queue_->add(0, std::max(interval, detail::kMinimumInterval), std::move(tick)));
}

}  // namespace kiv::ui
