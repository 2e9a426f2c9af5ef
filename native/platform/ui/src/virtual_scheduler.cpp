/*
 * Runs timers on a clock that moves only when told to, so time-dependent code can be tested
 * without waiting. Timers are entries in a shared state; advancing fires those due in order of
 * time, then of arming, and sets the clock to each one's moment before its callback runs. The
 * handles given out refer to the state weakly, by id.
 */
#include "kiv/ui/virtual_scheduler.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kiv::ui {

namespace {
// An interval of zero would mark the timer as one-shot, and a tiny one would make advance() fire a
// huge number of ticks.
constexpr double kMinimumInterval = 0.001;
}

struct VirtualScheduler::State {
    struct Entry {
        uint64_t id = 0;
        double due = 0;
        uint64_t armed = 0;   // arming order, for timers due at the same moment
        double origin = 0;    // a repeating timer's start, so its ticks do not drift
        double interval = 0;  // zero for a one-shot timer
        uint64_t fired = 0;
        std::shared_ptr<std::function<void()>> callback;
    };

    double now = 0;
    uint64_t nextId = 1;
    uint64_t nextArming = 1;
    std::vector<Entry> entries;

    uint64_t add(double delay, double interval, std::function<void()> callback) {
        Entry entry;
        entry.id = nextId++;
        entry.origin = now;
        entry.interval = interval;
        // A repeating timer first fires one full interval from now. A negative delay counts as
        // zero, so the timer is due at once but still waits for the clock to be driven.
        entry.due = now + (interval > 0 ? interval : std::max(delay, 0.0));
        entry.armed = nextArming++;
        entry.callback = std::make_shared<std::function<void()>>(std::move(callback));
        entries.push_back(std::move(entry));
        return entries.back().id;
    }

    std::vector<Entry>::iterator earliest() {
        return std::min_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.due < b.due || (a.due == b.due && a.armed < b.armed);
        });
    }

    void cancel(uint64_t id) {
        std::erase_if(entries, [id](const Entry& entry) { return entry.id == id; });
    }

    bool contains(uint64_t id) const {
        return std::any_of(entries.begin(), entries.end(),
                           [id](const Entry& entry) { return entry.id == id; });
    }

    // Fires the earliest timer if it is due by `limit`; false when none is.
    bool fireEarliest(double limit) {
        auto it = earliest();
        if (it == entries.end() || it->due > limit) return false;
        now = std::max(now, it->due);
        // This copy keeps the function alive while it runs, even if the callback cancels its own
        // timer.
        std::shared_ptr<std::function<void()>> callback = it->callback;
        if (it->interval > 0) {
            ++it->fired;
            // Computed from the start and not from the last tick, so rounding does not add up.
            // With origin 10 and interval 0.5 the first tick is at 10.5; then fired is 1 and the
            // next is due at 10 + 0.5 * 2 = 11.
            it->due = it->origin + it->interval * static_cast<double>(it->fired + 1);
            // A new arming number puts the timer behind others already waiting for the same
            // moment.
            it->armed = nextArming++;
        } else {
            // The entry is removed or rearmed before the callback runs, because the callback may
            // add or cancel timers and so invalidate the iterator. A one-shot timer thus already
            // reads as inactive inside its own callback.
            entries.erase(it);
        }
        (*callback)();
        return true;
    }
};

namespace {

// Once the state is gone, cancelling does nothing and the timer reads as inactive.
class VirtualTimerControl final : public Timer::Control {
  public:
    VirtualTimerControl(std::weak_ptr<VirtualScheduler::State> state, uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void cancel() override {
        if (auto state = state_.lock()) state->cancel(id_);
    }
    bool isActive() const override {
        auto state = state_.lock();
        return state && state->contains(id_);
    }

  private:
    std::weak_ptr<VirtualScheduler::State> state_;
    uint64_t id_;
};

}  // namespace

VirtualScheduler::VirtualScheduler(double start) : state_(std::make_shared<State>()) {
    state_->now = start;
}

VirtualScheduler::~VirtualScheduler() = default;

double VirtualScheduler::now() const {
    return state_->now;
}

Timer VirtualScheduler::oneShot(double seconds, std::function<void()> fire) {
    const uint64_t id = state_->add(seconds, 0, std::move(fire));
    return Timer(std::make_shared<VirtualTimerControl>(state_, id));
}

Timer VirtualScheduler::repeating(double interval, std::function<void()> tick) {
    const uint64_t id = state_->add(0, std::max(interval, kMinimumInterval), std::move(tick));
    return Timer(std::make_shared<VirtualTimerControl>(state_, id));
}

// Timers that callbacks add also fire in this call if they are due by the target. From 0,
// advance(1) with a repeating 0.4 ticks at 0.4 and 0.8 and leaves the clock at 1.
void VirtualScheduler::advance(double seconds) {
    // The state is held here too: a callback may drop the scheduler itself.
    std::shared_ptr<State> state = state_;
    const double target = state->now + std::max(seconds, 0.0);
    while (state->fireEarliest(target)) {
    }
    // A callback may itself have advanced the clock past the target, and it must not go back.
    state->now = std::max(state->now, target);
}

// Jumps the clock to the earliest timer and fires just that one; false means none is waiting.
bool VirtualScheduler::fireNext() {
    std::shared_ptr<State> state = state_;
    auto it = state->earliest();
    if (it == state->entries.end()) return false;
    return state->fireEarliest(it->due);
}

std::size_t VirtualScheduler::pendingTimers() const {
    return state_->entries.size();
}

}  // namespace kiv::ui
