#pragma once
// The timers of a scheduler on a clock that moves in steps: the virtual scheduler's clock moves when
// a test moves it, the plain main loop's at each turn of the loop.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/ui/scheduler.hpp"

namespace kiv::ui::detail {

// A repeating timer ticks at most once a millisecond.
inline constexpr double kMinimumInterval = 0.001;

class TimerQueue {
  public:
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

    uint64_t add(double delay, double interval, std::function<void()> callback) {
        Entry entry;
        entry.id = nextId_++;
        entry.origin = now;
        entry.interval = interval;
        entry.due = now + (interval > 0 ? interval : std::max(delay, 0.0));
        entry.armed = nextArming_++;
        entry.callback = std::make_shared<std::function<void()>>(std::move(callback));
        entries_.push_back(std::move(entry));
        return entries_.back().id;
    }

    void cancel(uint64_t id) {
        std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
    }

    bool contains(uint64_t id) const {
        return std::any_of(entries_.begin(), entries_.end(),
                           [id](const Entry& entry) { return entry.id == id; });
    }

    std::size_t size() const { return entries_.size(); }

    // The due time of the earliest timer; false when none is pending.
    bool earliestDue(double& due) {
        auto it = earliest();
        if (it == entries_.end()) return false;
        due = it->due;
        return true;
    }

    // Fires the earliest timer if it is due by `limit`; false when none is. The callback may arm and
    // cancel timers, and drop the queue's owner: the caller holds the queue for the call.
    bool fireEarliest(double limit) {
        auto it = earliest();
        if (it == entries_.end() || it->due > limit) return false;
        now = std::max(now, it->due);
        std::shared_ptr<std::function<void()>> callback = it->callback;
        if (it->interval > 0) {
            ++it->fired;
            it->due = it->origin + it->interval * static_cast<double>(it->fired + 1);
            it->armed = nextArming_++;
        } else {
            entries_.erase(it);
        }
        (*callback)();
        return true;
    }

    // A handle that cancels the timer once the queue is gone or the handle dropped.
    static Timer handle(const std::shared_ptr<TimerQueue>& queue, uint64_t id);

  private:
    std::vector<Entry>::iterator earliest() {
        return std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due < b.due || (a.due == b.due && a.armed < b.armed);
        });
    }

    uint64_t nextId_ = 1;
    uint64_t nextArming_ = 1;
    std::vector<Entry> entries_;
};

}  // namespace kiv::ui::detail
