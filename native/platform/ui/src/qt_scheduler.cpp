#include "kiv/ui/qt_scheduler.hpp"

#include <QObject>
#include <QTimerEvent>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>

#include "kiv/foundation/clock.hpp"

namespace kiv::ui {

namespace {

// Qt timers count whole milliseconds; rounding up keeps a sleep from ending early.
std::chrono::milliseconds toMilliseconds(double seconds, long minimum) {
    const double ms = std::ceil(seconds * 1000.0 - 1e-6);
    if (!(ms >= static_cast<double>(minimum))) return std::chrono::milliseconds(minimum);
    if (ms > 2e9) return std::chrono::milliseconds(2'000'000'000);  // Qt's limit is an int of ms
    return std::chrono::milliseconds(static_cast<long>(ms));
}

}  // namespace

// One QObject on the main thread whose Qt timers carry all the scheduler's timers.
class QtScheduler::Driver : public QObject {
  public:
    struct Entry {
        std::shared_ptr<std::function<void()>> callback;
        bool repeats = false;
        uint64_t serial = 0;
    };
    // Qt hands a timer's id to the next timer once the first is gone, so a handle knows its timer
    // by the id and a serial number of its own: a spent handle never reaches a later timer.
    struct Key {
        int id = 0;
        uint64_t serial = 0;
    };

    ~Driver() override {
        for (const auto& [id, entry] : entries_) killTimer(id);
    }

    Key add(std::chrono::milliseconds delay, std::function<void()> callback, bool repeats) {
        const int id = startTimer(delay, Qt::PreciseTimer);
        if (id == 0) return {};
        const uint64_t serial = ++lastSerial_;
        entries_[id] = Entry{std::make_shared<std::function<void()>>(std::move(callback)), repeats, serial};
        return {id, serial};
    }

    void cancel(Key key) {
        auto it = entries_.find(key.id);
        if (it == entries_.end() || it->second.serial != key.serial) return;
        killTimer(key.id);
        entries_.erase(it);
    }

    bool isActive(Key key) const {
        const auto it = entries_.find(key.id);
        return it != entries_.end() && it->second.serial == key.serial;
    }

  protected:
    void timerEvent(QTimerEvent* event) override {
        const int id = event->timerId();
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            killTimer(id);
            return;
        }
        // The callback may cancel this timer, start others or drop the scheduler: it runs last,
        // from its own reference, and nothing of this object is touched after it.
        std::shared_ptr<std::function<void()>> callback = it->second.callback;
        if (!it->second.repeats) {
            killTimer(id);
            entries_.erase(it);
        }
        (*callback)();
    }

  private:
    std::map<int, Entry> entries_;
    uint64_t lastSerial_ = 0;
};

namespace {

class QtTimerControl final : public Timer::Control {
  public:
    QtTimerControl(std::weak_ptr<QtScheduler::Driver> driver, QtScheduler::Driver::Key key)
        : driver_(std::move(driver)), key_(key) {}
    void cancel() override {
        if (auto driver = driver_.lock()) driver->cancel(key_);
    }
    bool isActive() const override {
        auto driver = driver_.lock();
        return driver && driver->isActive(key_);
    }

  private:
    std::weak_ptr<QtScheduler::Driver> driver_;
    QtScheduler::Driver::Key key_;
};

}  // namespace

QtScheduler::QtScheduler() : driver_(std::make_shared<Driver>()) {}

QtScheduler::~QtScheduler() = default;

double QtScheduler::now() const {
    return foundation::continuousSeconds();
}

Timer QtScheduler::oneShot(double seconds, std::function<void()> fire) {
    const Driver::Key key = driver_->add(toMilliseconds(seconds, 0), std::move(fire), false);
    return Timer(std::make_shared<QtTimerControl>(driver_, key));
}

Timer QtScheduler::repeating(double interval, std::function<void()> tick) {
    const Driver::Key key = driver_->add(toMilliseconds(interval, 1), std::move(tick), true);
    return Timer(std::make_shared<QtTimerControl>(driver_, key));
}

}  // namespace kiv::ui
