#pragma once
// The capture engines as the panels and the model's helpers see them: the floating camera
// preview and the camera engine (the screen engine is `ScreenRecorder`). Each is one object owned
// by the model.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kiv/capture/camera_session.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/capture/camera_configuration.hpp"
#include "kiv/recorder/capture/camera_error.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

class CameraSignalProbe;

// The floating camera preview window, titled "Camera Preview", made on the first show.
class CameraPreviewPanel {
  public:
    virtual ~CameraPreviewPanel() = default;

    // Makes the window on first use (else updates it) to show `session`'s pictures, as a square of
    // at most `scale` × 190 points at the top right of the visible frame of the screen that holds
    // the "Screen Recorder" window, and brings it to the front when it is not visible. Nothing
    // happens without any screen.
    virtual void show(capture::CaptureSession& session, int scale) = 0;
    // Hides the window, which the next show brings back; nothing before the first show.
    virtual void hide() = 0;
};

class CameraRecorder {
  public:
    virtual ~CameraRecorder() = default;

    // The camera engine's capture session, made with the engine.
    virtual capture::CaptureSession& session() = 0;
    // A report of the camera with this unique ID as pretty-printed JSON with sorted keys: its
    // type, active format, formats with their frame-rate ranges and a note. Fails with
    // `CameraError::unavailable` when no camera has the ID.
    virtual ui::Task<foundation::Expected<std::string, CameraError>> captureReport(std::string cameraID) = 0;

    // The recording of a take's camera segments.

    // Applies the configuration unless the same one is applied already (force applies it anyway).
    virtual ui::Task<foundation::Expected<void, CameraConfigurationFailure>> configure(
        std::string cameraID, std::optional<std::string> microphoneID, CameraRecordingSettings settings,
        bool force) = 0;
    // Starts the configured session for the preview when it is not running.
    virtual ui::Task<> startPreview() = 0;
    // Records the configured session into `destination`; returns once the recording has started.
    // With `beginAfter` the recording is made ready at once (its encoders open) but its movie begins
    // only once `beginAfter` is done, with the next picture.
    virtual ui::Task<foundation::Expected<void, CameraConfigurationFailure>> start(
        std::filesystem::path destination, std::optional<ui::Task<>> beginAfter) = 0;
    ui::Task<foundation::Expected<void, CameraConfigurationFailure>> start(
        std::filesystem::path destination) {
        return start(std::move(destination), std::nullopt);
    }
    // Ends the recording and waits for the movie; at once without a recording.
    virtual ui::Task<foundation::Expected<void, CameraConfigurationFailure>> stop() = 0;
    // Ends the recording and waits for it, the session running on: true when there was one.
    virtual ui::Task<foundation::Expected<bool, CameraConfigurationFailure>> endRecording() = 0;
    // Stops the session and forgets the applied configuration.
    virtual ui::Task<> shutdown() = 0;
    // The latest recording's start on the wall clock and its first sample on the host clock.
    virtual std::optional<std::chrono::system_clock::time_point> startedAt() const = 0;
    virtual std::optional<double> startedHostSeconds() const = 0;

    // The start-up picture check. Attaches a frame output feeding a new probe to the configured
    // session; none when no such output can be attached (an engine without frames has none).
    virtual ui::Task<std::shared_ptr<CameraSignalProbe>> beginVideoSignalCheck() {
        co_return std::shared_ptr<CameraSignalProbe>();
    }
    // Detaches the check's output; the probe's last state stays readable.
    virtual ui::Task<> endVideoSignalCheck() { co_return; }

    // Called on the main thread when the running recording's file could not be written (a full
    // disk): the movie keeps what was written, and the take cannot go on whole.
    std::function<void(const foundation::Error&)> onWriteFailure;
};

}  // namespace kiv::recorder
