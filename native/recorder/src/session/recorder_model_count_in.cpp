// The start of a take: the count-in, the start-up review of the camera and the microphone, and
// the way the take begins once both allow it.
//
// Everything here runs on the main thread and interleaves only at its waits: the count, the review
// loop, the first camera check and the final second of a screen-only take each sleep 0.1 s at a
// time on the scheduler's continuous clock and read the model again after every sleep. None of
// the waits has a limit of its own: the probe's deadline bounds the camera's verdict, the
// microphone watch bounds the microphone's, and the user can stop the count-in at any time.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kiv/recorder/session/main_recorder_model.hpp"

namespace kiv::recorder {
namespace {

// waitForCountdownSecond counts ten of these as one second, so the two must change together.
constexpr double kTick = 0.1;

// With nullopt for no camera, an unset startupCameraID compares equal to an empty selection.
std::optional<std::string> selectedID(const RecorderModel::CameraDevicePtr& camera) {
    if (!camera) return std::nullopt;
    return camera->uniqueID();
}

}  // namespace

ui::Task<> MainRecorderModel::start() {
    if (!canRecord() || phase_ != Phase::idle) co_return;
    if (mode_ != Mode::screen) {
        refreshSelectedCameraFormats();
        if (auto issue = cameraModeIssue()) {
            setError(std::move(*issue));
            co_return;
        }
    }
    // Set before the first wait, so a second start() finds the phase no longer idle and returns.
    setPhase(Phase::countdown);
    co_await countInAndBegin();
}

// Clears the review state of an earlier start, hands beginTake the count and its last second as
// callbacks, and resets the display and the probe once that task is done.
ui::Task<> MainRecorderModel::countInAndBegin() {
    kept_.countdownSkipped = false;
    setStartupReview(std::nullopt);
    setCaptureStarting(false);
    kept_.acceptedMicrophoneWarning = false;
    setCameraStartupWarning(std::nullopt);
    kept_.startupCameraNeedsCheck = false;
    kept_.startupCameraID.reset();
    kept_.startupCameraConfigurationIssue.reset();
    kept_.acceptedCameraWarning.reset();
    // A final second left behind by an earlier count-in ends on its own at its next tick.
    finalSecond_.reset();

    // Made before it is awaited: the callbacks are not temporaries of the awaiting expression.
    ui::Task<> take = beginTake([this] { return countIn(); }, [this] { return finishCount(); });
    co_await std::move(take);

    countInView().close();
    setCountdownValue(0);
    setStartupReview(std::nullopt);
    setCaptureStarting(false);
    kept_.startupCameraProbe.reset();
}

// Waits out the last second that countIn stored for a screen-only take, or returns at once if
// there is none. The task is moved out and the member emptied first, so a later count-in can reset
// finalSecond_ without touching the task awaited here.
ui::Task<> MainRecorderModel::finishCount() {
    if (!finalSecond_) co_return;
    ui::Task<> finalSecond = std::move(*finalSecond_);
    finalSecond_.reset();
    co_await std::move(finalSecond);
}

// Returns true when capture may start and false when the phase left countdown. The numbers run
// first, then the camera check is awaited, then a last review demands settled devices.
ui::Task<bool> MainRecorderModel::countIn() {
    // The first camera check runs beside the numbers.
    ui::Task<> firstCheck = checkStartupCamera();

    // A count of 3 shows 3 and 2 for a second each, then shows 1 and leaves the loop; the second
    // that belongs to 1 is waited for below.
    const int seconds = static_cast<int>(countdownSeconds(countdown_));
    for (int value = seconds; value >= 1; --value) {
        co_await waitForStartupReview(false, std::nullopt);
        // Tested after the review wait because the user may have stopped or skipped during it.
        if (phase_ != Phase::countdown || kept_.countdownSkipped) break;
        showCountdown(value);
        if (value == 1) break;
        co_await waitForCountdownSecond();
    }
    if (phase_ == Phase::countdown && !startupReview_ && countdown_ != RecorderCountdown::none) {
        // After a full count 1 shows already; after a skip the count jumps to it.
        showCountdown(1);
        // With a camera the last second passes here. A screen-only take stores it for finishCount,
        // so preparation can go on meanwhile. After a skip the wait ends at its first check.
        if (mode_ != Mode::screen) {
            co_await waitForCountdownSecond();
        } else {
            finalSecond_.emplace(waitForCountdownSecond());
        }
    }
    // Read before the first check is awaited, so a frame arriving during that wait already counts
    // as coming after the count.
    const double endOfCount = uptime().now();
    co_await std::move(firstCheck);

    if (phase_ == Phase::countdown) {
        // A retry or another camera chosen during the review makes the last check outdated, so
        // both steps repeat until the checked camera is the selected one.
        do {
            if (startupCameraNeedsReconfiguration()) co_await checkStartupCamera();
            co_await waitForStartupReview(true, endOfCount);
        } while (phase_ == Phase::countdown && startupCameraNeedsReconfiguration());
        if (phase_ == Phase::countdown && mode_ == Mode::screen && kept_.startupCameraID) {
            // The camera was dropped during the review.
            (void)co_await cameraRecorder().stop();
            co_await cameraRecorder().shutdown();
        }
    }
    if (phase_ != Phase::countdown) {
        co_await cameraRecorder().endVideoSignalCheck();
        co_await prepareCameraPreview();
        co_return false;
    }
    // Set before the next wait: from here on review waits return at once and
    // chooseStartupMicrophone does nothing, so neither can open a review while the signal check
    // ends.
    setCaptureStarting(true);
    co_await cameraRecorder().endVideoSignalCheck();
    // Tested again because a stop may have come during the wait above.
    if (phase_ != Phase::countdown) {
        co_await prepareCameraPreview();
        co_return false;
    }
    co_return true;
}

// Shows a number and passes the view a callback for skipping. The callback sets a flag that the
// waits read at their next check, and it is ignored while a review is open.
void MainRecorderModel::showCountdown(int value) {
    setCountdownValue(value);
    countInView().show(value, [alive = std::weak_ptr<Alive>(alive_)] {
        const auto held = alive.lock();
        if (!held) return;
        MainRecorderModel& model = *held->model;
        if (model.phase_ == Phase::countdown && !model.startupReview_) model.kept_.countdownSkipped = true;
    });
}

// Counts ten ticks. Time spent in a review does not count: if one opens after four ticks, the
// other six follow once it closes. When capture is starting, reviews no longer hold the second up.
ui::Task<> MainRecorderModel::waitForCountdownSecond() {
    for (int tick = 0; tick < 10; ++tick) {
        if (!captureStarting_) co_await waitForStartupReview(false, std::nullopt);
        if (phase_ != Phase::countdown || kept_.countdownSkipped) co_return;
        co_await sleepTick();
    }
}

// Polls the devices each tick and opens, switches or closes the review to match. It returns when
// no review is open and nothing it must wait for is pending, or when the phase leaves countdown or
// capture starts. waitForSignal also waits for a microphone still being checked; cameraFrameAfter
// also demands a camera frame at least that recent.
ui::Task<> MainRecorderModel::waitForStartupReview(bool waitForSignal, std::optional<double> cameraFrameAfter) {
    for (;;) {
        if (phase_ != Phase::countdown || captureStarting_) co_return;
        // The count is held in this loop during a review, so a retry or a newly chosen camera has
        // to be checked from here. The last condition avoids a second check beside one already
        // running.
        if (startupReview_ == CaptureStartupReview::camera && startupCameraNeedsReconfiguration() &&
            !checkingStartupCamera_) {
            co_await checkStartupCamera();
            if (phase_ != Phase::countdown || captureStarting_) co_return;
        }
        const bool cameraPending = updateStartupCameraWarning(cameraFrameAfter);
        const bool signalPending =
            selectedMicrophone_ && microphoneSignal_.which() == MicrophoneSignal::Case::checking;
        const bool microphoneProblem = microphoneStartupIssue().has_value();
        const bool cameraWarning = mode_ != Mode::screen && cameraStartupWarning_.has_value();
        const bool cameraBusy = cameraPending || (mode_ != Mode::screen && (checkingStartupCamera_ ||
                                                                            startupCameraNeedsReconfiguration()));

        using Review = CaptureStartupReview;
        // With no review open, a microphone problem goes before a camera warning. An open device
        // review stays while its own device is faulty or still being checked, and only then gives
        // way to the other, so it does not flicker between the two.
        std::optional<Review> next;
        if (!startupReview_) {
            if (microphoneProblem) {
                next = Review::microphone;
            } else if (cameraWarning) {
                next = Review::camera;
            }
        } else if (*startupReview_ == Review::microphone) {
            if (microphoneProblem || signalPending) {
                next = Review::microphone;
            } else if (cameraWarning) {
                next = Review::camera;
            }
        } else if (*startupReview_ == Review::camera) {
            if (cameraWarning || cameraBusy) {
                next = Review::camera;
            } else if (microphoneProblem) {
                next = Review::microphone;
            }
        } else {
            // Choosing a microphone has no end condition here: the review stays until the user
            // continues, unless the choice has a problem and turns it into a microphone review.
            next = microphoneProblem ? Review::microphone : Review::chooseMicrophone;
        }
        showStartupReview(next);

        // During the numbers a microphone still being checked does not hold the count; in the last
        // review, with waitForSignal set, it does.
        if (!startupReview_ && !cameraPending && !(waitForSignal && signalPending)) co_return;
        co_await sleepTick();
    }
}

// Opening a review closes the count-in view, and ending it brings back the number where it stood.
// A value of 0 means no number was showing, so none appears.
void MainRecorderModel::showStartupReview(std::optional<CaptureStartupReview> review) {
    if (review == startupReview_) return;
    setStartupReview(review);
    if (review) {
        countInView().close();
    } else if (countdownValue_ >= 1) {
        showCountdown(countdownValue_);
    }
}

// True after a retry request, or when the camera last checked is not the one now selected.
bool MainRecorderModel::startupCameraNeedsReconfiguration() const {
    if (mode_ == Mode::screen) return false;
    if (kept_.startupCameraNeedsCheck) return true;
    return kept_.startupCameraID != selectedID(selectedCamera_);
}

// Configures the selected camera and begins watching its signal, leaving either a probe or an
// issue for updateStartupCameraWarning to judge.
ui::Task<> MainRecorderModel::checkStartupCamera() {
    if (phase_ != Phase::countdown || mode_ == Mode::screen) co_return;
    // Request and camera id are settled before the waits, so a retry or camera change during the
    // check shows up afterwards and leads to another one. A retry also passes force to configure.
    const bool force = std::exchange(kept_.startupCameraNeedsCheck, false);
    kept_.startupCameraID = selectedID(selectedCamera_);
    kept_.startupCameraProbe.reset();
    kept_.startupCameraConfigurationIssue.reset();
    if (auto issue = cameraModeIssue()) {
        kept_.startupCameraConfigurationIssue = CameraStartupIssue::unavailable(std::move(*issue));
        co_return;
    }
    if (!kept_.startupCameraID) co_return;
    setCheckingStartupCamera(true);

    // Only a camera-only take records the microphone with the camera; otherwise the screen
    // recording carries it.
    std::optional<std::string> microphoneID;
    if (mode_ == Mode::camera && services_.permissions.microphone() == CaptureAccess::authorized &&
        selectedMicrophone_) {
        microphoneID = selectedMicrophone_->uniqueID();
    }
    const std::string cameraID = *kept_.startupCameraID;
    auto configured = co_await cameraRecorder().configure(cameraID, microphoneID, cameraSettings(), force);
    if (!configured) {
        kept_.startupCameraConfigurationIssue = CameraStartupIssue::unavailable(description(configured.error()));
        setCheckingStartupCamera(false);
        co_return;
    }
    // The count-in may have been stopped while the camera was being configured; no signal check
    // begins then.
    if (phase_ == Phase::countdown) {
        kept_.startupCameraProbe = co_await cameraRecorder().beginVideoSignalCheck();
        if (!kept_.startupCameraProbe) kept_.startupCameraConfigurationIssue = CameraStartupIssue::unverified();
    }
    setCheckingStartupCamera(false);
}

// Works out the current camera issue, updates the warning and returns true while the count must
// wait for the camera. A problem with the camera mode goes before the probe's verdict.
bool MainRecorderModel::updateStartupCameraWarning(std::optional<double> frameAfter) {
    if (mode_ == Mode::screen) return false;
    const std::optional<std::string> cameraID = selectedID(selectedCamera_);
    const bool stale = kept_.startupCameraNeedsCheck || kept_.startupCameraID != cameraID;
    const auto& probe = kept_.startupCameraProbe;

    std::optional<CameraStartupIssue> current;
    if (auto issue = cameraModeIssue()) {
        current = CameraStartupIssue::unavailable(std::move(*issue));
    } else if (stale) {
        // Judged once the camera has been checked again.
    } else if (!probe) {
        current = kept_.startupCameraConfigurationIssue;
    } else {
        const auto verdict = probe->result(frameAfter.has_value());
        if (verdict == CameraSignalTracker::Result::pending) {
            if (cameraStartupWarning_) setCameraStartupWarning(std::nullopt);
            // In the last review a pending verdict holds the count; during the numbers it does so
            // only while the camera review is open.
            return frameAfter ? true : startupReview_ == CaptureStartupReview::camera;
        }
        current = cameraStartupIssue(verdict);
    }

    // Acceptance lasts as long as the issue stays the same. If the user accepted a frozen picture
    // and it then turns black, the acceptance is dropped and the black picture raises a new
    // warning.
    if (kept_.acceptedCameraWarning && kept_.acceptedCameraWarning != current) kept_.acceptedCameraWarning.reset();
    std::optional<CameraStartupIssue> warning;
    if (current != kept_.acceptedCameraWarning) warning = current;
    if (warning != cameraStartupWarning_) setCameraStartupWarning(warning);
    if (warning) return false;

    if (stale || !frameAfter || !probe) return false;
    // Until a frame newer than the end of the count has come.
    const auto lastFrameAt = probe->tracker().lastFrameAt;
    // With a count that ended at 12.0, a last frame at 11.9 still waits and one at 12.0 is enough.
    return !lastFrameAt || *lastFrameAt < *frameAfter;
}

// Reports a camera problem only during the count-in of a take that uses a camera; otherwise it
// succeeds without looking.
ui::Task<foundation::Status> MainRecorderModel::ensureStartupCameraIsConnected() {
    if (phase_ == Phase::countdown && mode_ != Mode::screen) {
        if (auto issue = cameraModeIssue()) co_return foundation::Error{std::move(*issue)};
    }
    co_return foundation::Status{};
}

// Refused while another review is open, since it sets the review directly and would replace it.
void MainRecorderModel::chooseStartupMicrophone() {
    if (phase_ != Phase::countdown || captureStarting_ || startupReview_) return;
    setStartupReview(CaptureStartupReview::chooseMicrophone);
    countInView().close();
}

// Accepts the open review and lets the count resume. A microphone is accepted only for an issue of
// the problem case, and the acceptance is kept so the next tick does not open the same review
// again.
void MainRecorderModel::continueAfterStartupReview() {
    if (!startupReview_) return;
    switch (*startupReview_) {
        case CaptureStartupReview::microphone: {
            const auto issue = microphoneStartupIssue();
            if (!issue || issue->which() != MicrophoneStartupIssue::Case::problem) return;
            kept_.acceptedMicrophoneWarning = true;
            showStartupReview(std::nullopt);
            return;
        }
        case CaptureStartupReview::camera: {
            if (!cameraStartupWarning_) return;
            using Kind = CameraStartupIssue::Kind;
            const Kind kind = cameraStartupWarning_->kind();
            // Other kinds, such as an unavailable camera, cannot be accepted, and the review stays
            // open.
            if (kind != Kind::black && kind != Kind::frozen && kind != Kind::unverified) return;
            kept_.acceptedCameraWarning = cameraStartupWarning_;
            setCameraStartupWarning(std::nullopt);
            showStartupReview(std::nullopt);
            return;
        }
        case CaptureStartupReview::chooseMicrophone:
            showStartupReview(std::nullopt);
            return;
    }
}

// Only raises the request; the loop in waitForStartupReview sees it and runs the check.
void MainRecorderModel::retryStartupCamera() {
    if (startupReview_ != CaptureStartupReview::camera || mode_ == Mode::screen) return;
    refreshSelectedCameraFormats();
    kept_.startupCameraNeedsCheck = true;
    setCameraStartupWarning(std::nullopt);
}

// In screen mode the review loop ignores camera warnings, so its next pass closes this review or
// moves on to a microphone problem.
void MainRecorderModel::recordScreenOnlyAfterCameraWarning() {
    if (startupReview_ != CaptureStartupReview::camera || mode_ == Mode::camera) return;
    setMode(Mode::screen);
    setCameraStartupWarning(std::nullopt);
}

ui::Task<> MainRecorderModel::sleepTick() {
    co_await services_.scheduler->sleep(kTick);
}

// countIn compares this clock with the probe's frame times, so a replacement must share their time
// base.
const foundation::Clock& MainRecorderModel::uptime() const {
    if (services_.uptime) return *services_.uptime;
    return foundation::HostClock::shared();
}

}  // namespace kiv::recorder
