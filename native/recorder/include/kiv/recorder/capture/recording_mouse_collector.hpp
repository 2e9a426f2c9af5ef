#pragma once
// Records the mouse pointer during one screen segment: position samples sixty times a second, kept
// only when something changed or 0.2 s passed; every button press, release and drag that the
// global monitor reports; and the issues met on the way (no monitor, events without coordinates,
// the machine going to sleep). All times are on the host clock, in seconds.
//
// Each collector owns its segment's frame observer and holds the capture layout the segment was
// started with. Main thread only: the monitor's events, the sampling ticks and the sleep word are
// all handed to the main thread, and each holds the collector weakly, so a collector that is gone
// receives nothing more. Make collectors with std::make_shared: start() needs a shared owner.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/pointer.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/capture/recording_frame_observer.hpp"
#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"

namespace kiv::recorder {

// One position sample (no kind) or button event.
struct RecordedMousePoint {
    double hostSeconds = 0;           // for an event, the event's own time
    foundation::Point point;          // points of the global display space, y down
    bool pressed = false;             // whether the left button counts as held
    std::optional<std::string> kind;  // "down", "up" or "drag" for an event
    int64_t button = 0;               // 0 for a sample; the event's button for an event
    bool operator==(const RecordedMousePoint&) const = default;
};

class RecordingMouseCollector : public std::enable_shared_from_this<RecordingMouseCollector> {
  public:
    // The capture layout of a segment.
    struct Layout {
        foundation::Rect screen;  // the captured area, points of the global display space
        int64_t width = 0;        // the recorded picture, pixels
        int64_t height = 0;
        bool exact = false;            // `screen` holds for the whole segment
        bool overridesFrames = false;  // the mapping uses this layout even when frames carry geometry
        bool operator==(const Layout&) const = default;
    };

    // Where the collector takes its time, pointer, monitor, sleep word and ticks from, and how work
    // reaches the main thread. Everything named must outlive the collector.
    struct Platform {
        ui::Scheduler& scheduler;
        capture::PointerSource& pointer;
        ui::SleepNotifier& sleep;
        const foundation::Clock& hostClock = foundation::HostClock::shared();
        // Runs work on a later turn of the main loop, from any thread.
        std::function<void(std::function<void()>)> toMainThread;
    };

    // Seconds between samples. The Qt scheduler keeps whole milliseconds, so it ticks every 17 ms.
    static constexpr double kSampleInterval = 1.0 / 60.0;
    // A sample equal to the last point is kept once this much time has passed since it.
    static constexpr double kRestInterval = 0.2;

    // Makes the segment's frame observer; installs nothing. `toMainThread` defaults to the
    // application's main loop.
    RecordingMouseCollector(std::optional<Layout> layout, Platform platform);
    ~RecordingMouseCollector();
    RecordingMouseCollector(const RecordingMouseCollector&) = delete;
    RecordingMouseCollector& operator=(const RecordingMouseCollector&) = delete;

    // Begins recording: the monitor, the sleep observer, one sample at once and the sampling timer.
    // Called once.
    void start();
    // Ends recording; any number of times, also before start().
    void stop();

    const std::shared_ptr<RecordingFrameObserver>& frames() const { return frames_; }
    const std::optional<Layout>& layout() const { return layout_; }
    double startedHostSeconds() const { return startedHostSeconds_; }
    const std::vector<RecordedMousePoint>& points() const { return points_; }
    // In the order they arose; a sentence may repeat.
    const std::vector<std::string>& issues() const { return issues_; }

  private:
    void record(const capture::PointerEvent& event);
    void sample();

    std::shared_ptr<RecordingFrameObserver> frames_;
    std::optional<Layout> layout_;
    Platform platform_;
    double startedHostSeconds_ = 0;
    std::vector<RecordedMousePoint> points_;
    std::vector<std::string> issues_;
    std::unique_ptr<capture::PointerMonitor> globalMonitor_;
    ui::Timer timer_;
    std::unique_ptr<ui::SleepObservation> sleepObserver_;
};

}  // namespace kiv::recorder
