/*
 * Runs timers on a clock that stands still until advance() or fireNext() moves it. Both fire
 * callbacks inside the call, on the caller's thread, with the clock set to each timer's due time.
 */
#include "kiv/ui/virtual_scheduler.hpp"

#include <algorithm>

#include "timer_queue.hpp"

namespace kiv::ui {

VirtualScheduler::VirtualScheduler(double start) : queue_(std::make_shared<detail::TimerQueue>()) {
    queue_->now = start;
}

VirtualScheduler::~VirtualScheduler() = default;

double VirtualScheduler::now() const {
    return queue_->now;
}

Timer VirtualScheduler::oneShot(double seconds, std::function<void()> fire) {
    return detail::TimerQueue::handle(queue_, queue_->add(seconds, 0, std::move(fire)));
}

Timer VirtualScheduler::repeating(double interval, std::function<void()> tick) {
    return detail::TimerQueue::handle(
        queue_, queue_->add(0, std::max(interval, detail::kMinimumInterval), std::move(tick)));
}

void VirtualScheduler::advance(double seconds) {
    // The queue is held here too: a callback may drop the scheduler itself.
    std::shared_ptr<detail::TimerQueue> queue = queue_;
    const double target = queue->now + std::max(seconds, 0.0);
    // Timers armed by callbacks count too: advance(1) from 0 fires a timer due at 0.4, and also
    // one of 0.5 seconds that its callback arms, due at 0.9.
    while (queue->fireEarliest(target)) {
    }
    queue->now = std::max(queue->now, target);
}

bool VirtualScheduler::fireNext() {
    std::shared_ptr<detail::TimerQueue> queue = queue_;
    double due = 0;
    if (!queue->earliestDue(due)) return false;
    // The limit is the timer's own due time, so one timer fires even if others share that moment.
    return queue->fireEarliest(due);
}

std::size_t VirtualScheduler::pendingTimers() const {
    return queue_->size();
}

}  // namespace kiv::ui
