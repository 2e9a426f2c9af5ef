#include "kiv/ui/qt_scheduler.hpp"

#include <QObject>
#include <QTimerEvent>

#include <chrono>
#include <cmath>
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
    };

    ~Driver() override {
        for (const auto& [id, entry] : entries_) killTimer(id);
    }

    int add(std::chrono::milliseconds delay, std::function<void()> callback, bool repeats) {
        const int id = startTimer(delay, Qt::PreciseTimer);
        if (id == 0) return 0;
        entries_[id] = Entry{std::make_shared<std::function<void()>>(std::move(callback)), repeats};
        return id;
    }

    void cancel(int id) {
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        killTimer(id);
        entries_.erase(it);
    }

    bool isActive(int id) const { return entries_.contains(id); }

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
};

namespace {

class QtTimerControl final : public Timer::Control {
  public:
    QtTimerControl(std::weak_ptr<QtScheduler::Driver> driver, int id) : driver_(std::move(driver)), id_(id) {}
    void cancel() override {
        if (auto driver = driver_.lock()) driver->cancel(id_);
    }
    bool isActive() const override {
        auto driver = driver_.lock();
        return driver && driver->isActive(id_);
    }

  private:
    std::weak_ptr<QtScheduler::Driver> driver_;
    int id_;
};

}  // namespace

QtScheduler::QtScheduler() : driver_(std::make_shared<Driver>()) {}

QtScheduler::~QtScheduler() = default;

double QtScheduler::now() const {
    return foundation::continuousSeconds();
}

Timer QtScheduler::oneShot(double seconds, std::function<void()> fire) {
    const int id = driver_->add(toMilliseconds(seconds, 0), std::move(fire), false);
    return Timer(std::make_shared<QtTimerControl>(driver_, id));
}

Timer QtScheduler::repeating(double interval, std::function<void()> tick) {
    const int id = driver_->add(toMilliseconds(interval, 1), std::move(tick), true);
    return Timer(std::make_shared<QtTimerControl>(driver_, id));
}

}  // namespace kiv::ui
