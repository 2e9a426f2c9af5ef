// The start of a take: the count-in, the start-up review of the camera and the microphone, and
// the way the take begins once both allow it.
#include "kiv/recorder/session/count_in.hpp"

#include <utility>

#include "kiv/foundation/clock.hpp"
#include "kiv/ui/scheduler.hpp"

namespace kiv::recorder {
namespace {

using Phase = RecorderModel::Phase;
using Mode = RecorderModel::Mode;

// The step of the waiting here: ten of these make one number of the count, and an open review
// looks at the model again after each.
constexpr double kTick = 0.1;

// No camera gives an empty id, so "no camera checked" and "no camera selected" compare as equal
// later on.
std::optional<std::string> selectedID(const RecorderModel::CameraDevicePtr& camera) {
    if (!camera) return std::nullopt;
    return camera->uniqueID();
}

}  // namespace

// `uptime` may be null, in which case uptime() uses the shared host clock. `self_` is a shared
// cell holding a plain pointer to this object; view callbacks keep a weak reference to it, so they
// never extend the object's life.
CountIn::CountIn(RecorderModel& model, Host& host, ui::Scheduler& scheduler, const foundation::Clock* uptime,
                 std::unique_ptr<CountInView> view)
    : model_(model),
      host_(host),
      uptime_(uptime),
      view_(std::move(view)),
      self_(std::make_shared<CountIn*>(this)),
      sleeps_(scheduler) {}

// A callback that has already locked the cell then finds null instead of a pointer to a destroyed
// object.
CountIn::~CountIn() {
    *self_ = nullptr;
}

// Clears what an earlier count left in the members and the model, then hands the host two steps:
// countIn() decides whether the take may begin, and finishCount() waits out a last second that
// countIn() left running. The reset has to come first, because the first camera check writes the
// same members.
ui::Task<> CountIn::countInAndBegin() {
    skipped_ = false;
    host_.setStartupReview(std::nullopt);
    host_.setCaptureStarting(false);
    acceptedMicrophoneWarning_ = false;
    host_.setCameraStartupWarning(std::nullopt);
    startupCameraNeedsCheck_ = false;
    startupCameraID_.reset();
    startupCameraConfigurationIssue_.reset();
    acceptedCameraWarning_.reset();
    // A final second left behind by an earlier count-in ends on its own at its next tick.
    finalSecond_.reset();

    // Made before it is awaited: the callbacks are not temporaries of the awaiting expression.
    ui::Task<> take = host_.beginTake([this] { return countIn(); }, [this] { return finishCount(); });
    co_await std::move(take);

    // This clean-up does not look at how the start ended, so a cancelled count leaves no number or
    // review behind either.
    view_->close();
    host_.setCountdownValue(0);
    host_.setStartupReview(std::nullopt);
    host_.setCaptureStarting(false);
    startupCameraProbe_.reset();
}

// Empty unless countIn() left the last second running, which it does for a screen-only take. The
// task is moved to a local and the member cleared before the await, so the member is free again
// while this one is suspended.
ui::Task<> CountIn::finishCount() {
    if (!finalSecond_) co_return;
    ui::Task<> finalSecond = std::move(*finalSecond_);
    finalSecond_.reset();
    co_await std::move(finalSecond);
}

// Gives true when the take may begin and false once the phase has left the countdown. A count of 3
// shows 3 and 2 for a second each inside the loop, then shows 1 and leaves the loop; the second
// belonging to 1 is handled after it. Every await can let the phase, the mode or the selected
// camera change, hence the repeated checks.
ui::Task<bool> CountIn::countIn() {
    // The first camera check runs beside the numbers.
    ui::Task<> firstCheck = checkStartupCamera();

    const int seconds = static_cast<int>(countdownSeconds(model_.countdown()));
    for (int value = seconds; value >= 1; --value) {
        // Holds the number back while a review is open, but does not wait for a microphone or
        // camera verdict that is still pending.
        co_await waitForStartupReview(false, std::nullopt);
        if (model_.phase() != Phase::countdown || skipped_) break;
        showCountdown(value);
        if (value == 1) break;
        co_await waitForCountdownSecond();
    }
    if (model_.phase() == Phase::countdown && !model_.startupReview() &&
        model_.countdown() != RecorderCountdown::none) {
        // After a full count 1 shows already; after a skip the count jumps to it.
        showCountdown(1);
        if (model_.mode() != Mode::screen) {
            co_await waitForCountdownSecond();
        } else {
            // With no camera in the take, the last second runs on while the remaining steps
            // proceed, and finishCount() waits for what is left of it.
            finalSecond_.emplace(waitForCountdownSecond());
        }
    }
    // A camera has to deliver a frame newer than this moment. In a screen-only take it is taken
    // before the last second is over, but no camera frame is awaited there.
    const double endOfCount = uptime().now();
    // The check may still be configuring the camera, and its result is needed by the final review
    // below.
    co_await std::move(firstCheck);

    if (model_.phase() == Phase::countdown) {
        // A camera can be chosen or asked to be checked again while the review waits, so this
        // repeats until the camera checked last is the selected one.
        do {
            if (startupCameraNeedsReconfiguration()) co_await checkStartupCamera();
            co_await waitForStartupReview(true, endOfCount);
        } while (model_.phase() == Phase::countdown && startupCameraNeedsReconfiguration());
        if (model_.phase() == Phase::countdown && model_.mode() == Mode::screen && startupCameraID_) {
            // The camera was dropped during the review.
            (void)co_await model_.cameraRecorder().stop();
            co_await model_.cameraRecorder().shutdown();
        }
    }
    // The count was called off: the signal check ends and the camera goes back to what the setup
    // shows.
    if (model_.phase() != Phase::countdown) {
        co_await model_.cameraRecorder().endVideoSignalCheck();
        co_await model_.prepareCameraPreview();
        co_return false;
    }
    // Set before the next await: from here on waitForStartupReview() returns at once, and a last
    // second still running no longer stops for a review.
    host_.setCaptureStarting(true);
    co_await model_.cameraRecorder().endVideoSignalCheck();
    if (model_.phase() != Phase::countdown) {
        co_await model_.prepareCameraPreview();
        co_return false;
    }
    co_return true;
}

// The callback given to the view skips the rest of the count. It merely sets a flag, which the
// waiting second reads at its next tick; while a review is open or the countdown phase is over it
// does nothing.
void CountIn::showCountdown(int value) {
    host_.setCountdownValue(value);
    view_->show(value, [self = std::weak_ptr(self_)] {
        const auto held = self.lock();
        if (!held || !*held) return;
        CountIn& countIn = **held;
        const RecorderModel& model = countIn.model_;
        if (model.phase() == Phase::countdown && !model.startupReview()) countIn.skipped_ = true;
    });
}

// The ticks already spent are kept across a review: one that opens after four ticks holds the
// count, and six more ticks follow when it closes. A skip or a change of phase ends the second
// early.
ui::Task<> CountIn::waitForCountdownSecond() {
    for (int tick = 0; tick < 10; ++tick) {
        if (!model_.captureStarting()) co_await waitForStartupReview(false, std::nullopt);
        if (model_.phase() != Phase::countdown || skipped_) co_return;
        co_await sleepTick();
    }
}

// Looks at the devices once per tick, opens, switches or closes the review to match, and returns
// when no review is open and nothing asked for is pending. `waitForSignal` also waits for a
// microphone still being checked; `cameraFrameAfter` also waits for a camera frame no older than
// that time.
ui::Task<> CountIn::waitForStartupReview(bool waitForSignal, std::optional<double> cameraFrameAfter) {
    for (;;) {
        if (model_.phase() != Phase::countdown || model_.captureStarting()) co_return;
        // retryStartupCamera() just marks the camera for a new check; this is where that check
        // runs. The test for a check in progress keeps the one started beside the numbers from
        // being doubled.
        if (model_.startupReview() == CaptureStartupReview::camera && startupCameraNeedsReconfiguration() &&
            !model_.checkingStartupCamera()) {
            co_await checkStartupCamera();
            if (model_.phase() != Phase::countdown || model_.captureStarting()) co_return;
        }
        // Called first because it also renews the camera warning that the choice below reads.
        const bool cameraPending = updateStartupCameraWarning(cameraFrameAfter);
        const bool signalPending = model_.selectedMicrophone() &&
                                   model_.microphoneSignal().which() == MicrophoneSignal::Case::checking;
        const bool microphoneProblem = model_.microphoneStartupIssue().has_value();
        const bool cameraWarning = model_.mode() != Mode::screen && model_.cameraStartupWarning().has_value();
        // Keeps an open camera review in place during a new check, so the count does not resume
        // before the answer is known.
        const bool cameraBusy =
            cameraPending || (model_.mode() != Mode::screen &&
                              (model_.checkingStartupCamera() || startupCameraNeedsReconfiguration()));

        using Review = CaptureStartupReview;
        // With no review open, the microphone comes before the camera. An open review stays while
        // its own cause lasts and then passes to the other device: if the microphone is unplugged
        // during a camera review, its review follows once the camera is settled. Left empty, it
        // closes the review.
        std::optional<Review> next;
        if (!model_.startupReview()) {
            if (microphoneProblem) {
                next = Review::microphone;
            } else if (cameraWarning) {
                next = Review::camera;
            }
        } else if (*model_.startupReview() == Review::microphone) {
            if (microphoneProblem || signalPending) {
                next = Review::microphone;
            } else if (cameraWarning) {
                next = Review::camera;
            }
        } else if (*model_.startupReview() == Review::camera) {
            if (cameraWarning || cameraBusy) {
                next = Review::camera;
            } else if (microphoneProblem) {
                next = Review::microphone;
            }
        } else {
            // Choosing a microphone has no cause that could go away, so this review stays until
            // the user continues, unless the microphone turns out to have a problem.
            next = microphoneProblem ? Review::microphone : Review::chooseMicrophone;
        }
        showStartupReview(next);

        if (!model_.startupReview() && !cameraPending && !(waitForSignal && signalPending)) co_return;
        co_await sleepTick();
    }
}

// The number and a review take turns on screen. Closing a review brings the current number back,
// or nothing when the count has not reached its first number. The early return matters because
// this is called on each tick.
void CountIn::showStartupReview(std::optional<CaptureStartupReview> review) {
    if (review == model_.startupReview()) return;
    host_.setStartupReview(review);
    if (review) {
        view_->close();
    } else if (model_.countdownValue() >= 1) {
        showCountdown(model_.countdownValue());
    }
}

bool CountIn::startupCameraNeedsReconfiguration() const {
    if (model_.mode() == Mode::screen) return false;
    if (startupCameraNeedsCheck_) return true;
    return startupCameraID_ != selectedID(model_.selectedCamera());
}

// Leaves its result in one of two members: a probe that watches the picture, or an issue saying
// why there is none. The camera's id is noted before the first await, so a selection changed
// meanwhile shows up as a difference and leads to another check.
ui::Task<> CountIn::checkStartupCamera() {
    if (model_.phase() != Phase::countdown || model_.mode() == Mode::screen) co_return;
    // Taken and cleared in one step up front, so a retry requested while this check is suspended
    // sets the flag anew and is not lost.
    const bool force = std::exchange(startupCameraNeedsCheck_, false);
    startupCameraID_ = selectedID(model_.selectedCamera());
    // The previous probe and issue go first, so nobody reads an old camera's verdict as the new
    // one's.
    startupCameraProbe_.reset();
    startupCameraConfigurationIssue_.reset();
    if (auto issue = model_.cameraModeIssue()) {
        startupCameraConfigurationIssue_ = CameraStartupIssue::unavailable(std::move(*issue));
        co_return;
    }
    if (!startupCameraID_) co_return;
    host_.setCheckingStartupCamera(true);

    // Only a camera-only take records the microphone with the camera; otherwise the screen
    // recording carries it.
    std::optional<std::string> microphoneID;
    if (model_.mode() == Mode::camera && model_.permissions().microphone() == CaptureAccess::authorized &&
        model_.selectedMicrophone()) {
        microphoneID = model_.selectedMicrophone()->uniqueID();
    }
    const std::string cameraID = *startupCameraID_;
    auto configured =
        co_await model_.cameraRecorder().configure(cameraID, microphoneID, model_.cameraSettings(), force);
    if (!configured) {
        startupCameraConfigurationIssue_ = CameraStartupIssue::unavailable(description(configured.error()));
        host_.setCheckingStartupCamera(false);
        co_return;
    }
    // Configuring takes time; if the count was called off meanwhile, no signal check is begun.
    if (model_.phase() == Phase::countdown) {
        startupCameraProbe_ = co_await model_.cameraRecorder().beginVideoSignalCheck();
        if (!startupCameraProbe_) startupCameraConfigurationIssue_ = CameraStartupIssue::unverified();
    }
    host_.setCheckingStartupCamera(false);
}

// Brings the camera warning up to date and returns whether the caller still has to wait for the
// camera. A pending verdict holds up the end of the count or an open camera review, but not the
// numbers in between.
bool CountIn::updateStartupCameraWarning(std::optional<double> frameAfter) {
    if (model_.mode() == Mode::screen) return false;
    const std::optional<std::string> cameraID = selectedID(model_.selectedCamera());
    const bool stale = startupCameraNeedsCheck_ || startupCameraID_ != cameraID;
    const auto& probe = startupCameraProbe_;

    std::optional<CameraStartupIssue> current;
    if (auto issue = model_.cameraModeIssue()) {
        current = CameraStartupIssue::unavailable(std::move(*issue));
    } else if (stale) {
        // Judged once the camera has been checked again.
    } else if (!probe) {
        current = startupCameraConfigurationIssue_;
    } else {
        const auto verdict = probe->result(frameAfter.has_value());
        if (verdict == CameraSignalTracker::Result::pending) {
            if (model_.cameraStartupWarning()) host_.setCameraStartupWarning(std::nullopt);
            return frameAfter ? true : model_.startupReview() == CaptureStartupReview::camera;
        }
        current = cameraStartupIssue(verdict);
    }

    // An accepted warning stays silent just as long as the same issue lasts. After accepting a
    // black picture, a frozen one is reported as new, and so is a black one that returns after the
    // picture was good.
    if (acceptedCameraWarning_ && acceptedCameraWarning_ != current) acceptedCameraWarning_.reset();
    std::optional<CameraStartupIssue> warning;
    if (current != acceptedCameraWarning_) warning = current;
    if (warning != model_.cameraStartupWarning()) host_.setCameraStartupWarning(warning);
    if (warning) return false;

    if (stale || !frameAfter || !probe) return false;
    // Until a frame newer than the end of the count has come.
    const auto lastFrameAt = probe->tracker().lastFrameAt;
    // With the count ended at 120.0, a last frame at 119.9 means waiting on, and one at 120.0 or
    // later ends the wait.
    return !lastFrameAt || *lastFrameAt < *frameAfter;
}

ui::Task<foundation::Status> CountIn::ensureStartupCameraIsConnected() {
    if (model_.phase() == Phase::countdown && model_.mode() != Mode::screen) {
        if (auto issue = model_.cameraModeIssue()) co_return foundation::Error{std::move(*issue)};
    }
    co_return foundation::Status{};
}

// Sets the review directly; the second being counted notices it at its next tick and stops there.
void CountIn::chooseStartupMicrophone() {
    if (model_.phase() != Phase::countdown || model_.captureStarting() || model_.startupReview()) return;
    host_.setStartupReview(CaptureStartupReview::chooseMicrophone);
    view_->close();
}

void CountIn::continueAfterStartupReview() {
    if (!model_.startupReview()) return;
    switch (*model_.startupReview()) {
        case CaptureStartupReview::microphone: {
            const auto issue = model_.microphoneStartupIssue();
            // A missing permission or a disconnected microphone cannot be accepted, so the review
            // stays open for those.
            if (!issue || issue->which() != MicrophoneStartupIssue::Case::problem) return;
            acceptedMicrophoneWarning_ = true;
            showStartupReview(std::nullopt);
            return;
        }
        case CaptureStartupReview::camera: {
            if (!model_.cameraStartupWarning()) return;
            using Kind = CameraStartupIssue::Kind;
            const Kind kind = model_.cameraStartupWarning()->kind();
            // These are doubts about the picture that the user may overrule. Other issues, such as
            // an unavailable camera, leave the review open.
            if (kind != Kind::black && kind != Kind::frozen && kind != Kind::unverified) return;
            // Remembered before the model's warning is cleared in the next step, since it is
            // copied from there.
            acceptedCameraWarning_ = model_.cameraStartupWarning();
            host_.setCameraStartupWarning(std::nullopt);
            showStartupReview(std::nullopt);
            return;
        }
        case CaptureStartupReview::chooseMicrophone:
            showStartupReview(std::nullopt);
            return;
    }
}

// The formats are read again first, because the new check asks cameraModeIssue() before it
// configures the camera. The review stays open, and its waiting loop picks up the flag.
void CountIn::retryStartupCamera() {
    if (model_.startupReview() != CaptureStartupReview::camera || model_.mode() == Mode::screen) return;
    model_.refreshSelectedCameraFormats();
    startupCameraNeedsCheck_ = true;
    host_.setCameraStartupWarning(std::nullopt);
}

// Not offered to a camera-only take. Once the mode is screen, the waiting loop finds no camera
// warning and closes the review, and countIn() then shuts the camera down.
void CountIn::recordScreenOnlyAfterCameraWarning() {
    if (model_.startupReview() != CaptureStartupReview::camera || model_.mode() == Mode::camera) return;
    model_.setMode(Mode::screen);
    host_.setCameraStartupWarning(std::nullopt);
}

ui::Task<> CountIn::sleepTick() {
    co_await sleeps_.sleep(kTick);
}

const foundation::Clock& CountIn::uptime() const {
    if (uptime_) return *uptime_;
    return foundation::HostClock::shared();
}

}  // namespace kiv::recorder
