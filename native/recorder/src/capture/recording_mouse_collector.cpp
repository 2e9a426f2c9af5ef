/*
 * Builds a timeline of mouse points from two sources: pointer events reported by a monitor and
 * regular samples of the pointer's state. Both append to points_, while conditions that leave the
 * timeline incomplete go to issues_. start sets up the monitor, the sleep observer and the timer;
 * stop releases them. The collector must already be owned by a shared_ptr when start runs, because
 * its callbacks reach it through weak_from_this and would otherwise find nobody.
 */
#include "kiv/recorder/capture/recording_mouse_collector.hpp"

#include "kiv/ui/main_thread.hpp"

namespace kiv::recorder {

namespace {

std::string kindText(capture::PointerEventKind kind) {
    switch (kind) {
        case capture::PointerEventKind::down:
            return "down";
        case capture::PointerEventKind::up:
            return "up";
        case capture::PointerEventKind::drag:
            return "drag";
    }
    // Reached only by a value outside the three named kinds, which then counts as a drag.
    return "drag";
}

}  // namespace

RecordingMouseCollector::RecordingMouseCollector(std::optional<Layout> layout, Platform platform)
    : frames_(std::make_shared<RecordingFrameObserver>()),
      layout_(std::move(layout)),
      platform_(std::move(platform)) {
    if (!platform_.toMainThread) {
        platform_.toMainThread = [](std::function<void()> work) { ui::postToMainThread(std::move(work)); };
    }
}

RecordingMouseCollector::~RecordingMouseCollector() {
    // The owner stops a collector before letting it go; stopping here as well keeps the monitor's
    // thread from outliving what it reports to.
    stop();
}

void RecordingMouseCollector::start() {
    startedHostSeconds_ = platform_.hostClock.now();
    const std::weak_ptr<RecordingMouseCollector> weak = weak_from_this();

    // The monitor calls from its own thread; the event is handled on the main thread.
    auto toMainThread = platform_.toMainThread;
    // The callback holds its own copy of toMainThread and a weak reference, so the monitor's
    // thread reads no member and an event delivered after the collector is gone is dropped.
    globalMonitor_ = platform_.pointer.monitor([weak, toMainThread](const capture::PointerEvent& event) {
        toMainThread([weak, event] {
            if (auto collector = weak.lock()) collector->record(event);
        });
    });
    // Without a monitor the collector still runs on samples alone, and the issue records the gap.
    if (!globalMonitor_) issues_.emplace_back(issues::kMonitoringUnavailable);

    sleepObserver_ = platform_.sleep.observe([weak] {
        if (auto collector = weak.lock()) collector->issues_.emplace_back(issues::kMachineSlept);
    });

    // Taken at once so that the pointer's position is known from the start, not only after the
    // first interval.
    sample();
    timer_ = platform_.scheduler.repeating(kSampleInterval, [weak] {
        if (auto collector = weak.lock()) collector->sample();
    });
}

// Runs again from the destructor, so it has to tolerate repeated calls. Events already posted to
// the main thread are still recorded if the collector is alive when they arrive.
void RecordingMouseCollector::stop() {
    timer_.invalidate();
    globalMonitor_.reset();
    sleepObserver_.reset();
}

void RecordingMouseCollector::record(const capture::PointerEvent& event) {
    if (!event.location) {
        issues_.emplace_back(issues::kEventWithoutCoordinates);
        return;
    }
    RecordedMousePoint point;
    point.kind = kindText(event.kind);
    point.hostSeconds = event.hostSeconds;
    point.point = {event.location->x, event.location->y};
    // pressed describes the left button. For another button the event's kind says nothing about
    // it, so the current state is asked, and an unavailable state counts as not pressed. For
    // button 0 the kind itself decides: down and drag are pressed, up is not.
    if (event.button != 0) {
        const auto state = platform_.pointer.current();
        point.pressed = state && state->leftPressed;
    } else {
        point.pressed = event.kind != capture::PointerEventKind::up;
    }
    point.button = event.button;
    points_.push_back(std::move(point));
}

void RecordingMouseCollector::sample() {
    const auto state = platform_.pointer.current();
    if (!state) return;
    RecordedMousePoint point;
    point.point = {state->location.x, state->location.y};
    point.hostSeconds = platform_.hostClock.now();
    point.pressed = state->leftPressed;
    if (!points_.empty()) {
        const RecordedMousePoint& last = points_.back();
        // A pointer that neither moved nor changed its button adds nothing until kRestInterval has
        // passed since the last stored point, which may have come from an event. This keeps a long
        // rest short without leaving it empty.
        if (last.point.x == point.point.x && last.point.y == point.point.y && last.pressed == point.pressed &&
            point.hostSeconds - last.hostSeconds < kRestInterval) {
            return;
        }
    }
    points_.push_back(std::move(point));
}

}  // namespace kiv::recorder
