#pragma once
// Doubles of the model's engines that need no window: a camera recorder that writes down every
// call, a screen recorder that keeps the copies it is handed, a camera preview that notes what it
// was asked to show, and the cameras and microphones of the tests.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_doubles.hpp"
#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/recorder/capture/camera_engines.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

// Notes every show and hide of the camera's pictures, without a window.
class NotingCameraPreview final : public CameraPreviewPanel {
  public:
    void hide() override { shown = false; }
    void show(capture::CaptureSession& session, int scale) override {
        shownScales.push_back(scale);
        shownSessions.push_back(&session);
        shown = true;
    }

    bool shown = false;
    std::vector<int> shownScales;
    std::vector<capture::CaptureSession*> shownSessions;
};

class FakeCameraRecorder : public CameraRecorder {
  public:
    capture::CaptureSession& session() override { return session_; }
    ui::Task<foundation::Expected<std::string, CameraError>> captureReport(std::string cameraID) override {
        reportsAsked.push_back(cameraID);
        // A copy: the task's result is moved from what it is given.
        if (report) co_return std::string(*report);
        co_return CameraError::unavailable;
    }

    using Outcome = foundation::Expected<void, CameraConfigurationFailure>;

    // Each call is noted as "configure(<camera>, <microphone or none>)", "startPreview",
    // "start(<file name>)", "stop", "endRecording" or "shutdown"; a failure set for a call is returned once.
    ui::Task<Outcome> configure(std::string cameraID, std::optional<std::string> microphoneID,
                                CameraRecordingSettings, bool) override {
        calls.push_back("configure(" + cameraID + ", " + microphoneID.value_or("none") + ")");
        co_return take(configureFailure);
    }
    ui::Task<> startPreview() override {
        calls.push_back("startPreview");
        co_return;
    }
    ui::Task<Outcome> start(std::filesystem::path destination,
                            std::optional<ui::Task<>> beginAfter) override {
        calls.push_back("start(" + destination.filename().string() + ")");
        if (auto failure = std::exchange(startFailure, std::nullopt)) co_return Outcome(*failure);
        if (whileOpening) co_await whileOpening();
        if (beginAfter) co_await std::move(*beginAfter);
        recording = destination;
        startedAt_ = startsAt ? startsAt() : nextStartedAt;
        startedHostSeconds_ = nextStartedHostSeconds;
        co_return Outcome{};
    }
    using CameraRecorder::start;
    ui::Task<Outcome> stop() override {
        calls.push_back("stop");
        if (whileStopping) co_await whileStopping();
        finishRecording();
        co_return take(stopFailure);
    }
    ui::Task<foundation::Expected<bool, CameraConfigurationFailure>> endRecording() override {
        calls.push_back("endRecording");
        const bool had = recording.has_value();
        finishRecording();
        co_return had;
    }
    ui::Task<> shutdown() override {
        calls.push_back("shutdown");
        co_return;
    }
    std::optional<std::chrono::system_clock::time_point> startedAt() const override { return startedAt_; }
    std::optional<double> startedHostSeconds() const override { return startedHostSeconds_; }

    std::optional<std::string> report;
    std::vector<std::string> reportsAsked;
    std::vector<std::string> calls;
    std::optional<CameraConfigurationFailure> configureFailure;
    std::optional<CameraConfigurationFailure> startFailure;
    std::optional<CameraConfigurationFailure> stopFailure;
    // What the next recording reports as its start.
    std::optional<std::chrono::system_clock::time_point> nextStartedAt;
    std::optional<double> nextStartedHostSeconds;
    // Awaited inside start() while the recording's encoders open, before its movie can begin.
    std::function<ui::Task<>()> whileOpening;
    // When set, asked for the recording's start as its movie begins (in place of nextStartedAt).
    std::function<std::chrono::system_clock::time_point()> startsAt;
    // Awaited inside stop() before the recording ends.
    std::function<ui::Task<>()> whileStopping;
    // The movie being recorded; written as a small file when it ends.
    std::optional<std::filesystem::path> recording;

  private:
    static Outcome take(std::optional<CameraConfigurationFailure>& failure) {
        if (auto taken = std::exchange(failure, std::nullopt)) return Outcome(*taken);
        return Outcome{};
    }
    void finishRecording() {
        if (!recording) return;
        std::ofstream(*recording) << "camera";
        recording.reset();
    }

    capture::FakeCaptureSession session_;
    std::optional<std::chrono::system_clock::time_point> startedAt_;
    std::optional<double> startedHostSeconds_;
};

// A screen recorder holding the sound copies of segments it never recorded, as a finished
// segment's copier leaves them.
class CopyKeepingScreenRecorder final : public ScreenRecorder {
  public:
    using ScreenRecorder::ScreenRecorder;
    void keep(const std::filesystem::path& segment, AudioCopies copies) {
        audioCopies_[segment] = std::move(copies);
    }
};

// A camera and a microphone of the given id, named "Camera <id>" and "Mic <id>".
inline std::shared_ptr<capture::CameraDevice> fakeCamera(const std::string& id) {
    capture::CameraDescription description;
    description.uniqueID = id;
    description.localizedName = "Camera " + id;
    return std::make_shared<capture::CameraDevice>(std::move(description));
}

inline std::shared_ptr<capture::CaptureDevice> fakeMicrophone(const std::string& id) {
    return std::make_shared<capture::FakeCaptureDevice>(
        capture::FakeCaptureDevice::Description{id, "Mic " + id, "pulse", {}, {}, {}});
}

}  // namespace kiv::recorder
