#pragma once
// The recorder's model as its panels and watchers see it: what it publishes, what it derives from
// that and what it can be asked to do. There is one model a process, confined to the main thread.
// Everything that observes it (the control panel, the silent-microphone watch, the area selector)
// holds it through this interface and hears of every change through one signal, delivered on the
// main thread after each change of a published value.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/camera_session.hpp"
#include "kiv/recorder/audio/mic_problem.hpp"
#include "kiv/recorder/audio/microphone_signal.hpp"
#include "kiv/recorder/capture/camera_engines.hpp"
#include "kiv/recorder/capture/camera_recording_settings.hpp"
#include "kiv/recorder/capture/camera_signal_probe.hpp"
#include "kiv/recorder/capture/capture_device_events.hpp"
#include "kiv/recorder/capture/capture_source.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/capture/screen_quality.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/recorder/session/capture_permissions.hpp"
#include "kiv/recorder/session/recorder_command.hpp"
#include "kiv/recorder/session/recorder_countdown.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

class SilentMicWatch;

// Which start-up question holds the count-in.
enum class CaptureStartupReview { microphone, camera, chooseMicrophone };

// Why the selected microphone holds up a take's start.
class MicrophoneStartupIssue {
  public:
    enum class Case { problem, permissionMissing, disconnected };

    static MicrophoneStartupIssue problem(MicProblem problem) { return {Case::problem, problem}; }
    static MicrophoneStartupIssue permissionMissing() { return {Case::permissionMissing, {}}; }
    static MicrophoneStartupIssue disconnected() { return {Case::disconnected, {}}; }

    Case which() const { return case_; }
    // The problem case's problem.
    std::optional<MicProblem> problemFound() const { return problem_; }
    bool operator==(const MicrophoneStartupIssue&) const = default;

  private:
    MicrophoneStartupIssue(Case which, std::optional<MicProblem> problem) : case_(which), problem_(problem) {}
    Case case_;
    std::optional<MicProblem> problem_;
};

class RecorderModel {
  public:
    // What a take records: in camera no screen, in screen no camera.
    enum class Mode { screenCamera, screen, camera };
    enum class Phase { idle, countdown, recording, paused, finalizing };

    using ChangeObserverID = uint64_t;
    using CameraDevicePtr = std::shared_ptr<capture::CameraDevice>;
    using MicrophoneDevicePtr = std::shared_ptr<capture::CaptureDevice>;

    RecorderModel() = default;
    virtual ~RecorderModel() = default;
    RecorderModel(const RecorderModel&) = delete;
    RecorderModel& operator=(const RecorderModel&) = delete;

    // The change signal. Observers run on the main thread, in the order they were added, after
    // each change; an observer may add or remove observers. Main thread.
    ChangeObserverID observeChanges(std::function<void()> observer);
    void removeChangeObserver(ChangeObserverID id);

    // Published values. A setter is what the panel assigns; the model's own reaction to it (its
    // change handler) runs before the change signal.

    virtual Phase phase() const = 0;
    virtual Mode mode() const = 0;
    virtual void setMode(Mode mode) = 0;
    // `start()` is bringing up a take.
    virtual bool takeStarting() const = 0;
    // The take's capture is being started after the count-in.
    virtual bool captureStarting() const = 0;
    virtual int64_t elapsedMs() const = 0;
    // Setting a text writes "Recorder error: <text>" to standard error; setting none also clears
    // `preservedTakeDirectory`.
    virtual const std::optional<std::string>& error() const = 0;
    virtual void setError(std::optional<std::string> error) = 0;
    // The take folder kept after a failed take.
    virtual const std::optional<std::filesystem::path>& preservedTakeDirectory() const = 0;
    virtual bool screenAccessMissing() const = 0;
    // None follows the system's appearance, true is dark, false light.
    virtual std::optional<bool> darkAppearance() const = 0;
    virtual void setDarkAppearance(std::optional<bool> dark) = 0;

    // The host shows its own recording controls ("--menu-bar-controls").
    virtual bool usesExternalControls() const = 0;
    virtual bool showsFloatingControls() const = 0;
    virtual void setShowsFloatingControls(bool on) = 0;
    virtual bool revealsInFinder() const = 0;
    virtual void setRevealsInFinder(bool on) = 0;
    virtual bool transcribesAutomatically() const = 0;
    virtual void setTranscribesAutomatically(bool on) = 0;
    virtual bool removesPausesAutomatically() const = 0;
    virtual void setRemovesPausesAutomatically(bool on) = 0;
    virtual bool syncsCameraToVoice() const = 0;
    virtual void setSyncsCameraToVoice(bool on) = 0;
    // Set by the host's "show-controls", cleared when the phase returns to idle.
    virtual bool revealsRecordingControls() const = 0;

    virtual const std::vector<CaptureSource>& sources() const = 0;
    virtual const std::optional<CaptureSource>& selectedSource() const = 0;
    virtual void setSelectedSource(std::optional<CaptureSource> source) = 0;

    virtual const std::vector<CameraDevicePtr>& cameras() const = 0;
    virtual const std::vector<MicrophoneDevicePtr>& microphones() const = 0;
    virtual const CameraDevicePtr& selectedCamera() const = 0;
    virtual void setSelectedCamera(CameraDevicePtr camera) = 0;
    // None is "Mute mic".
    virtual const MicrophoneDevicePtr& selectedMicrophone() const = 0;
    virtual void setSelectedMicrophone(MicrophoneDevicePtr microphone) = 0;
    virtual MicrophoneSignal microphoneSignal() const = 0;
    // Written by the silent-microphone watch only (the model itself goes back to checking when the
    // selected microphone changes).
    virtual void setMicrophoneSignal(MicrophoneSignal signal) = 0;

    virtual std::optional<CaptureStartupReview> startupReview() const = 0;
    virtual const std::optional<CameraStartupIssue>& cameraStartupWarning() const = 0;
    virtual bool checkingStartupCamera() const = 0;

    // Setting it stores its seconds under "recorder.countdownSeconds".
    virtual RecorderCountdown countdown() const = 0;
    virtual void setCountdown(RecorderCountdown countdown) = 0;
    // The count-in's current second; below 1 once it has run out.
    virtual int countdownValue() const = 0;
    // Not published: while set, the count-in's per-second wait returns at once, so the remaining
    // seconds are skipped. The model clears it when a count-in begins.
    virtual bool countdownSkipped() const = 0;
    virtual void setCountdownSkipped(bool skipped) = 0;

    virtual ScreenQuality screenQuality() const = 0;
    virtual void setScreenQuality(ScreenQuality quality) = 0;
    virtual int frameRate() const = 0;
    virtual void setFrameRate(int framesPerSecond) = 0;
    virtual bool includeSystemAudio() const = 0;
    virtual void setIncludeSystemAudio(bool on) = 0;
    virtual CameraQuality cameraQuality() const = 0;
    virtual void setCameraQuality(CameraQuality quality) = 0;
    virtual int cameraFrameRate() const = 0;
    virtual void setCameraFrameRate(int framesPerSecond) = 0;
    virtual CameraCodec cameraCodec() const = 0;
    virtual void setCameraCodec(CameraCodec codec) = 0;

    virtual bool cameraPreviewVisible() const = 0;
    virtual void setCameraPreviewVisible(bool visible) = 0;
    // The floating preview's size step, 1 to 3.
    virtual int cameraPreviewScale() const = 0;
    virtual void setCameraPreviewScale(int scale) = 0;

    // Derived values.

    // The phase is idle or countdown.
    bool showsSetup() const { return phase() == Phase::idle || phase() == Phase::countdown; }
    CameraRecordingSettings cameraSettings() const {
        return {cameraQuality(), cameraFrameRate(), cameraCodec()};
    }
    // Idle, no take starting, and the sources the mode needs are chosen.
    virtual bool canRecord() const = 0;
    // The host shows its own controls, floating controls are off, the host did not reveal the
    // controls and the setup is not showing.
    virtual bool hidesRecordingControls() const = 0;
    // `sources()`, then the area choice when there is one.
    virtual std::vector<CaptureSource> listedSources() const = 0;
    // None, or the sentence that says why the selected camera cannot record as chosen.
    virtual std::optional<std::string> cameraModeIssue() const = 0;
    virtual std::optional<MicrophoneStartupIssue> microphoneStartupIssue() const = 0;

    // What the model owns for its life.

    virtual CameraPreviewPanel& cameraPreviewPanel() = 0;
    virtual CameraRecorder& cameraRecorder() = 0;
    virtual ScreenRecorder& screenRecorder() = 0;
    virtual SilentMicWatch& silentMicrophone() = 0;
    // Camera and microphone access.
    virtual CapturePermissions& permissions() = 0;
    // Cameras and microphones connected and disconnected, heard on the main thread.
    virtual CaptureDeviceEvents& deviceEvents() = 0;

    // Operations. The asynchronous ones run on the main loop; their failures land in `error`.

    // Counts in and records a take, when `canRecord()` holds.
    virtual ui::Task<> start() = 0;
    virtual ui::Task<> pause() = 0;
    virtual ui::Task<> resume() = 0;
    virtual ui::Task<> handle(RecorderCommand command) = 0;
    // Discards the take and ends the application.
    virtual void cancel() = 0;
    virtual void chooseStartupMicrophone() = 0;
    virtual void continueAfterStartupReview() = 0;
    virtual void retryStartupCamera() = 0;
    virtual void recordScreenOnlyAfterCameraWarning() = 0;
    // Refreshes the devices and reads the shareable displays and windows again.
    virtual ui::Task<> refresh() = 0;
    virtual void refreshCameras(bool reloadFormats) = 0;
    virtual void refreshMicrophones() = 0;
    virtual void refreshSelectedCameraFormats() = 0;
    virtual ui::Task<> prepareCameraPreview() = 0;
    virtual ui::Task<> requestCamera() = 0;
    virtual ui::Task<> requestMicrophone() = 0;
    virtual bool supportsCameraQuality(CameraQuality quality) const = 0;
    virtual bool supportsCameraMode(CameraQuality quality, int frameRate) const = 0;
    virtual void reconcileCameraMode() = 0;
    // The stored delay of the selected camera and microphone, in whole milliseconds.
    virtual int64_t cameraDelayMilliseconds() const = 0;
    virtual void setCameraDelayMilliseconds(int64_t milliseconds) = 0;
    virtual void chooseArea() = 0;
    virtual void leaveArea() = 0;
    virtual std::optional<CaptureSource> areaSource(const RecordingArea& area) const = 0;

  protected:
    // Implementations call this on the main thread after each change of a published value.
    void publishChange();

  private:
    std::map<ChangeObserverID, std::shared_ptr<std::function<void()>>> changeObservers_;
    ChangeObserverID nextChangeObserver_ = 1;
};

// "screenCamera", "screen", "camera".
std::string_view recorderModeRawValue(RecorderModel::Mode mode);
std::optional<RecorderModel::Mode> recorderModeFromRawValue(std::string_view rawValue);

}  // namespace kiv::recorder
