#pragma once
// Keeps watch over the selected microphone for the life of the process: listens to it, judges
// whether it is silent or carries steady static, and writes the verdict into the model's
// microphoneSignal. One per model, created and owned by the model.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/mic_level_monitor.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/recorder/session/recorder_views.hpp"
#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

class SilentMicWatch {
  public:
    // What a watch is made of. The scheduler, clock and screens must outlive the watch, unless the
    // watch owns them.
    struct Parts {
        std::unique_ptr<MicLevelMonitor> monitor;
        // Where the watch shows its verdict.
        std::unique_ptr<MicHintView> hint;
        // Runs the 0.2 s tick.
        ui::Scheduler* scheduler = nullptr;
        // The uptime the trackers are fed with; the host's clock when none.
        const foundation::Clock* uptime = nullptr;
        capture::ShareableContentProvider* screens = nullptr;
        // What the watch keeps for the parts above: dropped after the hint.
        std::unique_ptr<ui::Scheduler> ownedScheduler;
        std::unique_ptr<capture::ShareableContentProvider> ownedScreens;
    };

    // A watch of the parts, its trackers at rest, no model and nothing started (no listening
    // session, no timer). The monitor, hint, scheduler and screens are needed. Does not fail.
    static std::unique_ptr<SilentMicWatch> make(Parts parts);

    virtual ~SilentMicWatch() = default;

    // Starts following the model, which owns the watch and outlives it: re-checks the microphone
    // after every change of the model (delivered on the main thread), stops the listening session
    // when the application is about to quit, and checks once right away. Called once, from the
    // model's construction, on the main thread.
    virtual void watch(RecorderModel& model) = 0;
    // The watch's own listening session; the model starts a segment's listening copy through it.
    virtual MicLevelMonitor& monitor() = 0;
    // Blocks: throws the segment's listening copy away (its file is deleted) and releases the
    // monitor's copy hold. Leaves no file behind when no copy runs.
    virtual void discardCopy() = 0;
    // Blocks: ends the segment's listening copy, releases the monitor's copy hold and returns the
    // copy (none when there is none).
    virtual std::optional<AudioCopies::HostCopy> finishCopy() = 0;
    // finishCopy without holding up the main loop: the watch's own copy is finished on a worker.
    virtual ui::Task<std::optional<AudioCopies::HostCopy>> finishCopyAside() { co_return finishCopy(); }
    // The live meter's reading: the loudest peak (dB) since the last reading of the store the
    // watch judges; none when nothing is listened to or no buffer came since. Main thread.
    virtual std::optional<float> meterLevel() = 0;

    // The index of the screen of `screens` that shows most of what a take of `mode` records from
    // `source`; none in camera mode, without a source, or when no screen shows it. Sources and
    // screens are in the desktop's coordinates (y down).
    static std::optional<std::size_t> recordedScreen(RecorderModel::Mode mode,
                                                     const std::optional<CaptureSource>& source,
                                                     const std::vector<capture::ScreenInfo>& screens);
    // The index of the rectangle of `screens` that overlaps `rect` most (the earlier one of equal
    // overlaps); none when none overlaps it.
    static std::optional<std::size_t> screenIndex(const foundation::Rect& rect,
                                                  const std::vector<foundation::Rect>& screens);
};

}  // namespace kiv::recorder
