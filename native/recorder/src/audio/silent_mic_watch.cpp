/*
 * Judges the selected microphone by its levels and warns the user when it is silent or noisy. A
 * change of the model runs sync(), which works out the device to listen to and calls listen() when
 * that differs from the current one. listen() restarts the level monitor and a repeating timer;
 * its tick() feeds the levels to a silence tracker and a noise tracker, writes the verdict to the
 * model while setup shows, and shows or hides the hint. Until watch() supplies a model, sync() and
 * tick() return at once. The hint's screen is found by the largest overlap with the recorded
 * source.
 */
#include "kiv/recorder/audio/silent_mic_watch.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "kiv/recorder/audio/level_trackers.hpp"
#include "kiv/ui/global_coordinates.hpp"
#include "kiv/ui/main_loop.hpp"
#include "kiv/ui/resume_once.hpp"

namespace kiv::recorder {
namespace {

using Phase = RecorderModel::Phase;
using Mode = RecorderModel::Mode;

constexpr double kWatchTickSeconds = 0.2;

// What the hint does with a problem in a phase and mode.
bool showsHint(MicProblem problem, Phase phase, Mode mode) {
    // While recording, noisyTake shows in every mode, noisy needs camera mode and silent does not
    // show. A microphone that falls silent during a recording therefore raises no hint, while the
    // same silence in the idle phase does.
    switch (phase) {
        case Phase::idle:
            return true;
        case Phase::recording:
            if (problem == MicProblem::noisyTake) return true;
            return problem == MicProblem::noisy && mode == Mode::camera;
        case Phase::countdown:
        case Phase::paused:
        case Phase::finalizing:
            return false;
    }
    return false;
}

// The level store a tick reads, kept alive for the tick.
struct LevelSource {
    // Points either into the object held by owner or into the monitor's own store, and then owner
    // is empty. Without owner the recorded stream could be released while its levels are still
    // being read.
    MicLevels* levels = nullptr;
    std::shared_ptr<RecordedMicrophone> owner;
    bool recorded = false;
};

class Watch final : public SilentMicWatch {
  public:
    explicit Watch(Parts parts)
        : ownedScheduler_(std::move(parts.ownedScheduler)), ownedScreens_(std::move(parts.ownedScreens)) {
        // An object lent through a raw pointer wins over the owned one. It has to outlive the
        // watch, which takes no share in it.
        scheduler_ = parts.scheduler ? parts.scheduler : ownedScheduler_.get();
        screens_ = parts.screens ? parts.screens : ownedScreens_.get();
        uptime_ = parts.uptime ? parts.uptime : &foundation::HostClock::shared();
        monitor_ = std::move(parts.monitor);
        hint_ = std::move(parts.hint);
    }

    ~Watch() override {
        // The timer and the observer both call back through this, so they are taken away before
        // the members they use are destroyed.
        ticker_.invalidate();
        if (model_ && changes_) model_->removeChangeObserver(*changes_);
    }

    void watch(RecorderModel& model) override {
        model_ = &model;
        if (changes_) model.removeChangeObserver(*changes_);
        changes_ = model.observeChanges([this] { sync(); });
        // Dropped with the watch, which ends the reaction.
        quitting_ = ui::reactToQuit([this] { monitor_->stopNow(); });
        // Applies the state the model already has instead of waiting for its next change.
        sync();
    }

    MicLevelMonitor& monitor() override { return *monitor_; }

    void discardCopy() override {
        monitor_->copy().discard();
        monitor_->releaseCopy();
    }

    std::optional<AudioCopies::HostCopy> finishCopy() override {
        auto copy = monitor_->copy().finish();
        monitor_->releaseCopy();
        return copy;
    }

    // Runs finishCopy() on a worker and resumes with its result. The lambda holds a bare this, so
    // the watch has to stay alive until the task is done.
    ui::Task<std::optional<AudioCopies::HostCopy>> finishCopyAside() override {
        // The copy's slot and the monitor take their work on queues of their own.
        auto finishing = ui::onWorker([this] { return finishCopy(); });
        co_return co_await finishing;
    }

    // Reads the same store that tick() judges, so the meter moves to the recorded stream together
    // with the verdict.
    std::optional<float> meterLevel() override {
        if (!listening_) return std::nullopt;
        const LevelSource source = levels();
        return source.levels->takeMeterPeak();
    }

  private:
    void sync() {
        if (!model_) return;
        RecorderModel& model = *model_;
        const Phase phase = model.phase();
        RecorderModel::MicrophoneDevicePtr target;
        // The target stays empty without permission and in the paused and finalizing phases.
        // Pausing thus stops the monitor, and going back to recording starts it again with fresh
        // trackers.
        if (model.selectedMicrophone() && model.permissions().microphone() == CaptureAccess::authorized &&
            (phase == Phase::idle || phase == Phase::countdown || phase == Phase::recording)) {
            target = model.selectedMicrophone();
        }
        // Compares identifiers, not pointers: a new object for the same device must not restart
        // the session and wipe the trackers. Two empty devices count as equal, one empty device as
        // a difference.
        const bool differs = (target == nullptr) != (listening_ == nullptr) ||
                             (target && listening_ && target->uniqueID() != listening_->uniqueID());
        if (differs) listen(target);
        // A visible hint is judged again at once, because the new phase or mode may rule it out;
        // leaving it to the next tick could keep it up for another 0.2 s.
        if (hint_->isShown()) {
            if (showsHint(hint_->problem(), model.phase(), model.mode())) {
                hint_->place(placement());
            } else {
                hint_->hide();
            }
        }
    }

    void listen(RecorderModel::MicrophoneDevicePtr device) {
        listening_ = std::move(device);
        hint_->hide();
        // Both trackers start over, so that nothing measured on the previous device counts against
        // the new one.
        tracker_.isSilent = false;
        tracker_.heardAt = uptime_->now();
        noise_.isNoisy = false;
        noise_.since.reset();
        noise_.heardAt.reset();
        // An empty range: any finite level lies below low and above high, so the first one can set
        // both.
        noise_.low = std::numeric_limits<float>::infinity();
        noise_.high = -std::numeric_limits<float>::infinity();
        // Done before the branch: an empty device must leave no timer running, and a change of
        // device must not leave two.
        ticker_.invalidate();
        if (!listening_) {
            monitor_->stop();
            return;
        }
        monitor_->start(listening_->uniqueID());
        ticker_ = scheduler_->repeating(kWatchTickSeconds, [this] { tick(); });
    }

    // The screen recorder's own microphone stream once it has measured a buffer, else the listening
    // session's store. While the recorded stream is judged the listening store is kept empty, so that
    // it holds nothing stale when judging returns to it.
    LevelSource levels() {
        if (model_) {
            std::shared_ptr<RecordedMicrophone> recorded = model_->screenRecorder().recordedMicrophone();
            if (recorded && recorded->levels.measured()) {
                monitor_->levels.clearReadings();
                // The address is taken while recorded still holds the object. Moving the shared
                // pointer afterwards does not move the object, so the address stays valid.
                MicLevels* store = &recorded->levels;
                return {store, std::move(recorded), true};
            }
        }
        return {&monitor_->levels, nullptr, false};
    }

    void tick() {
        if (!model_ || !listening_) return;
        RecorderModel& model = *model_;
        const double now = uptime_->now();
        monitor_->restartIfStalled(now);
        const LevelSource source = levels();
        // Peak and RMS levels come from one source fetched once, so silence and noise are judged
        // on the same stream. The trackers are fed on each tick that gets here, even if the
        // verdict is not shown.
        const std::optional<float> peak = source.levels->takeLoudest();
        const bool silent = tracker_.feed(peak, now);
        const bool noisy = noise_.feed(MicLevels::middleRange(source.levels->takeRmsLevels()), now);

        if (model.showsSetup() && !model.captureStarting() && model.selectedMicrophone() &&
            model.selectedMicrophone()->uniqueID() == listening_->uniqueID()) {
            const MicrophoneSignal current = model.microphoneSignal();
            MicrophoneSignal next = MicrophoneSignal::ready();
            // Noise goes before silence, and both before the peak. A signal still at checking
            // stays there until a peak reaches quietBelow; a former problem that neither tracker
            // reports any more falls back to ready.
            if (noisy) {
                next = MicrophoneSignal::problem(MicProblem::noisy);
            } else if (silent) {
                next = MicrophoneSignal::problem(MicProblem::silent);
            } else if (peak && *peak >= tracker_.quietBelow) {
                next = MicrophoneSignal::ready();
            } else if (current == MicrophoneSignal::checking()) {
                next = MicrophoneSignal::checking();
            }
            // Writing announces a change of the model, which comes back here through sync().
            if (next != current) model.setMicrophoneSignal(next);
            // That change can run sync() and listen() before the setter returns. If it ended the
            // listening, listening_ is now empty and the code below would dereference null.
            if (!model_ || !listening_) return;
        }

        std::optional<MicProblem> problem;
        if (noisy) {
            problem = source.recorded ? MicProblem::noisyTake : MicProblem::noisy;
        } else if (silent) {
            problem = MicProblem::silent;
        }
        if (!problem || !showsHint(*problem, model.phase(), model.mode())) {
            hint_->hide();
            return;
        }
        hint_->show(listening_->localizedName(), *problem, placement());
    }

    MicHintView::Placement placement() {
        RecorderModel& model = *model_;
        if (!model.usesExternalControls() || model.showsFloatingControls() ||
            model.revealsRecordingControls() || model.showsSetup()) {
            // If the controls are not on display, the hint falls through to the top of a screen.
            if (hint_->controlsShown()) return MicHintView::BesideControls{};
        }
        const std::vector<capture::ScreenInfo> screens = screens_->screens();
        const auto index = recordedScreen(model.mode(), model.selectedSource(), screens);
        if (index) return MicHintView::Top{screens[*index]};
        // The main screen is the first of the list.
        if (!screens.empty()) return MicHintView::Top{screens.front()};
        return MicHintView::Top{};
    }

    // Members are destroyed in reverse order, so the timer and the quit reaction go before the
    // monitor, and the monitor before an owned scheduler.
    std::unique_ptr<ui::Scheduler> ownedScheduler_;
    std::unique_ptr<capture::ShareableContentProvider> ownedScreens_;
    ui::Scheduler* scheduler_ = nullptr;
    capture::ShareableContentProvider* screens_ = nullptr;
    const foundation::Clock* uptime_ = nullptr;
    std::unique_ptr<MicLevelMonitor> monitor_;
    std::unique_ptr<MicHintView> hint_;

    SilenceTracker tracker_;
    NoiseTracker noise_;
    RecorderModel* model_ = nullptr;
    std::optional<RecorderModel::ChangeObserverID> changes_;
    std::unique_ptr<ui::QuitReaction> quitting_;
    ui::Timer ticker_;
    // Empty while nothing is listened to, which also turns tick() and meterLevel() off.
    RecorderModel::MicrophoneDevicePtr listening_;
};

}  // namespace

std::unique_ptr<SilentMicWatch> SilentMicWatch::make(Parts parts) {
    return std::make_unique<Watch>(std::move(parts));
}

std::optional<std::size_t> SilentMicWatch::recordedScreen(RecorderModel::Mode mode,
                                                          const std::optional<CaptureSource>& source,
                                                          const std::vector<capture::ScreenInfo>& screens) {
    if (mode == Mode::camera || !source) return std::nullopt;
    foundation::Rect rect;
    if (const auto* display = source->asDisplay()) {
        rect = display->display.frame;
    } else if (const auto* window = source->asWindow()) {
        rect = window->window.frame;
    } else if (const auto* area = source->asArea()) {
        // The area is relative to its display, so the display's origin is added: an area at x 100
        // on a display starting at x 1440 begins at 1540. It is standardized first so that its
        // minimum corner and size are well defined.
        const foundation::Rect r = area->area.rect.standardized();
        rect = foundation::Rect::make(r.minX() + area->display.frame.minX(),
                                      r.minY() + area->display.frame.minY(), r.width(), r.height());
    }
    // The source and the screens go through the same conversion, otherwise their overlap would
    // mean nothing.
    const ui::GlobalCoordinates coordinates = ui::GlobalCoordinates::of(screens);
    std::vector<foundation::Rect> frames;
    frames.reserve(screens.size());
    for (const auto& screen : screens) frames.push_back(coordinates.fromQt(screen.frame));
    return screenIndex(coordinates.fromQt(rect), frames);
}

std::optional<std::size_t> SilentMicWatch::screenIndex(const foundation::Rect& rect,
                                                       const std::vector<foundation::Rect>& screens) {
    std::optional<std::size_t> best;
    // Starting at zero with a strict comparison leaves best empty when nothing overlaps. A window
    // from x 1000 to 2000, 500 high, over screens 0–1440 and 1440–2880 gives 220000 and 280000, so
    // index 1 wins.
    double bestArea = 0;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const foundation::Rect overlap = rect.intersection(screens[i]);
        const double area = overlap.width() * overlap.height();
        // Strictly larger: the earlier of two equal overlaps stays.
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    return best;
}

}  // namespace kiv::recorder
