#pragma once
// The count-in of the recorder's model: the numbers on the overlay, the start-up review of the
// camera and the microphone that holds them, the check of the take's camera, and the way the take
// begins once both allow it. The model owns it and delegates its start-up operations to it; it reads
// the model's published values like any view and stores the count-in's own through the model's
// `Host`. Main thread.
//
// Everything here interleaves only at its waits: the count, the review loop, the first camera check
// and the final second of a screen-only take each sleep 0.1 s at a time on the scheduler's
// continuous clock and read the model again after every sleep. The part owns those sleeps: when it
// goes, a count-in still asleep goes with it, and so do the tasks that await it. None of the waits
// has a limit of its own: the probe's deadline bounds the camera's verdict, the microphone watch
// bounds the microphone's, and the user can stop the count-in at any time.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/recorder/session/recorder_views.hpp"
#include "kiv/ui/owned_sleeps.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::foundation {
class Clock;
}
namespace kiv::ui {
class Scheduler;
}

namespace kiv::recorder {

class CountIn {
  public:
    // What the count-in needs of the model besides its published face.
    class Host {
      public:
        virtual void setCountdownValue(int value) = 0;
        virtual void setStartupReview(std::optional<CaptureStartupReview> review) = 0;
        virtual void setCaptureStarting(bool starting) = 0;
        virtual void setCameraStartupWarning(std::optional<CameraStartupIssue> warning) = 0;
        virtual void setCheckingStartupCamera(bool checking) = 0;
        // Makes the take folder and starts the first segment once `after` answers true, then waits
        // for `whenReady` before recording.
        virtual ui::Task<> beginTake(std::function<ui::Task<bool>()> after,
                                     std::function<ui::Task<>()> whenReady) = 0;

      protected:
        virtual ~Host() = default;
    };

    // `uptime` stamps the camera probe's frames (the monotonic clock when none). Every reference
    // outlives the part.
    CountIn(RecorderModel& model, Host& host, ui::Scheduler& scheduler, const foundation::Clock* uptime,
            std::unique_ptr<CountInView> view);
    ~CountIn();
    CountIn(const CountIn&) = delete;
    CountIn& operator=(const CountIn&) = delete;

    CountInView& view() { return *view_; }

    // Counts in, holds the take for the start-up review, and begins the take.
    ui::Task<> countInAndBegin();
    // Fails when the camera chosen at start-up is no longer usable.
    ui::Task<foundation::Status> ensureStartupCameraIsConnected();
    // The model's start-up operations (see RecorderModel).
    void chooseStartupMicrophone();
    void continueAfterStartupReview();
    void retryStartupCamera();
    void recordScreenOnlyAfterCameraWarning();

    // While set, the count's per-second wait returns at once (see RecorderModel).
    bool skipped() const { return skipped_; }
    void setSkipped(bool skipped) { skipped_ = skipped; }
    // The user chose to record with the microphone's problem, until another microphone is chosen.
    bool& acceptedMicrophoneWarning() { return acceptedMicrophoneWarning_; }
    // The camera's warning the user chose to record with, until another camera is chosen.
    std::optional<CameraStartupIssue>& acceptedCameraWarning() { return acceptedCameraWarning_; }
    // The selected camera must be set up and checked again before the take.
    bool& startupCameraNeedsCheck() { return startupCameraNeedsCheck_; }
    // The picture probe of the take's camera, while the count-in runs.
    const std::shared_ptr<CameraSignalProbe>& startupCameraProbe() const { return startupCameraProbe_; }

  private:
    // The count-in step of a take: true when the take may begin.
    ui::Task<bool> countIn();
    // Waits for the final second of a screen-only take, when one runs.
    ui::Task<> finishCount();
    ui::Task<> sleepTick();
    const foundation::Clock& uptime() const;
    // The selected camera must be set up and checked again before the take.
    bool startupCameraNeedsReconfiguration() const;
    // Shows `value` on the count-in overlay, with the skip action.
    void showCountdown(int value);
    // Shows the review (closing the overlay) or clears it (showing the current number again).
    void showStartupReview(std::optional<CaptureStartupReview> review);
    // Holds while a start-up problem is shown; with `waitForSignal` also until the microphone is
    // judged, and with `cameraFrameAfter` (uptime seconds) until the camera is judged and has
    // delivered a frame newer than that.
    ui::Task<> waitForStartupReview(bool waitForSignal, std::optional<double> cameraFrameAfter);
    // One second of the count: ten sleeps of 0.1 s, stretched by a review, cut short by a skip.
    ui::Task<> waitForCountdownSecond();
    // Sets the selected camera up for the check and attaches the picture probe.
    ui::Task<> checkStartupCamera();
    // Stores the camera's verdict as the warning to show; true while the camera's verdict or its
    // fresh frame is still to come.
    bool updateStartupCameraWarning(std::optional<double> frameAfter);

    RecorderModel& model_;
    Host& host_;
    const foundation::Clock* uptime_;
    std::unique_ptr<CountInView> view_;

    bool skipped_ = false;
    bool acceptedMicrophoneWarning_ = false;
    bool startupCameraNeedsCheck_ = false;
    std::shared_ptr<CameraSignalProbe> startupCameraProbe_;
    std::optional<std::string> startupCameraID_;
    std::optional<CameraStartupIssue> startupCameraConfigurationIssue_;
    std::optional<CameraStartupIssue> acceptedCameraWarning_;
    // The final second of a screen-only take, running beside the start of the capture.
    std::optional<ui::Task<>> finalSecond_;
    // The overlay's skip action may outlive the part: it holds this weakly.
    std::shared_ptr<CountIn*> self_;
    // The count-in's waits: a count-in torn down while it waits goes with the part.
    ui::OwnedSleeps sleeps_;
};

}  // namespace kiv::recorder
