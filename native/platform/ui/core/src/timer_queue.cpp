/*
 * Builds timer handles that refer to a queue entry by id. They hold the queue weakly, so once it
 * is gone cancelling does nothing and the timer reads as inactive, and a handle never keeps a
 * queue alive.
 */
#include "timer_queue.hpp"

namespace kiv::ui::detail {

namespace {

class QueuedTimerControl final : public Timer::Control {
  public:
    QueuedTimerControl(std::weak_ptr<detail::TimerQueue> queue, uint64_t id)
        : queue_(std::move(queue)), id_(id) {}
    void cancel() override {
        if (auto queue = queue_.lock()) queue->cancel(id_);
    }
    bool isActive() const override {
        auto queue = queue_.lock();
        return queue && queue->contains(id_);
    }

  private:
    std::weak_ptr<detail::TimerQueue> queue_;
    uint64_t id_;
};

}  // namespace

Timer TimerQueue::handle(const std::shared_ptr<TimerQueue>& queue, uint64_t id) {
    return Timer(std::make_shared<QueuedTimerControl>(queue, id));
}

}  // namespace kiv::ui::detail
