#pragma once
// The camera engine: owns the recorder's one camera capture session, configures it for a camera,
// a microphone and a recording mode, runs the preview and the start-up signal check, and records
// one camera movie at a time.
//
// One engine per process, made and used on the main thread. Its operations are coroutines on the
// main loop; every piece of session work runs on the engine's serial queue, in call order, and the
// movie output's callbacks move to the main thread before they touch the recording's state.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/camera_session.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/capture/camera_configuration.hpp"
#include "kiv/recorder/capture/camera_engines.hpp"
#include "kiv/recorder/capture/camera_signal_probe.hpp"
#include "kiv/recorder/capture/recording_completion.hpp"
#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

// What a configuration was applied for, compared field by field.
struct CameraConfigurationSignature {
    std::string cameraID;
    std::optional<std::string> microphoneID;
    CameraRecordingSettings settings;

    bool operator==(const CameraConfigurationSignature&) const = default;
    // "<camera>:<microphone or none>:<quality>:<frame rate>:<codec>", for the log.
    std::string text() const;
};

class SessionCameraRecorder final : public CameraRecorder {
  public:
    static constexpr double kWatchdogSeconds = 8;
    // Ending a recording: an output that stopped without its finish callback for this long fails.
    static constexpr const char* kDidNotFinish = "The camera recording did not finish within eight seconds.";
    static constexpr const char* kQueueName = "works.kiv.video.recorder.camera";

    using Failure = CameraConfigurationFailure;
    using Outcome = foundation::Expected<void, Failure>;

    // `scheduler` runs the watchdogs; it and `devices` must outlive the engine. `encoderProbe` is
    // where configurations check the encoder.
    SessionCameraRecorder(std::shared_ptr<capture::CaptureSession> session,
                          std::shared_ptr<const capture::CaptureDeviceDirectory> devices,
                          ui::Scheduler& scheduler, CameraEncoderProbe encoderProbe = {});
    ~SessionCameraRecorder() override;
    SessionCameraRecorder(const SessionCameraRecorder&) = delete;
    SessionCameraRecorder& operator=(const SessionCameraRecorder&) = delete;

    capture::CaptureSession& session() override { return *session_; }
    ui::Task<foundation::Expected<std::string, CameraError>> captureReport(std::string cameraID) override;

    // Applies the configuration unless the same one is applied already (force applies it anyway).
    ui::Task<Outcome> configure(std::string cameraID, std::optional<std::string> microphoneID,
                                CameraRecordingSettings settings, bool force) override;
    // Starts the session when it is not running.
    ui::Task<> startPreview() override;
    // Records the configured session into `destination`; returns once the recording has started.
    // With `beginAfter` the output's recording is prepared at once and begun once it is done.
    ui::Task<Outcome> start(std::filesystem::path destination, std::optional<ui::Task<>> beginAfter) override;
    using CameraRecorder::start;
    // Ends the recording, waits for the movie and checks its codec; at once without a recording.
    ui::Task<Outcome> stop() override;
    // Ends the recording and waits for it: true when there was one.
    ui::Task<foundation::Expected<bool, Failure>> endRecording() override;
    // Stops the session and forgets the applied configuration.
    ui::Task<> shutdown() override;

    // Attaches a frame output feeding a new probe; none when no such output can be attached.
    ui::Task<std::shared_ptr<CameraSignalProbe>> beginVideoSignalCheck() override;
    ui::Task<> endVideoSignalCheck() override;

    // The error of a finished recording that counts as a failure: none without an error, and none
    // when the movie was finished whole all the same.
    static std::optional<foundation::Error> failure(const std::optional<foundation::Error>& error,
                                                    bool finishedSuccessfully);
    // The pixel format a signal check asks for among those a frame output offers: '420v', else
    // '420f', else 'BGRA'; none when none of them is offered.
    static std::optional<uint32_t> signalPixelFormat(const std::vector<uint32_t>& offered);

    // The latest recording's file, start on the wall clock and first sample on the host clock.
    const std::optional<std::filesystem::path>& recordingURL() const { return recordingURL_; }
    std::optional<std::chrono::system_clock::time_point> startedAt() const override { return startedAt_; }
    std::optional<double> startedHostSeconds() const override { return startedHostSeconds_; }
    const std::shared_ptr<capture::MovieFileOutput>& output() const { return output_; }

  private:
    struct Link;
    class Observer;

    std::function<Outcome()> applyWork(std::string cameraID, std::optional<std::string> microphoneID,
                                       const CameraRecordingSettings& settings, bool force);
    ui::Task<Outcome> finishConfigure(ui::Task<Outcome> applying, CameraCodec codec);
    void recordingStarted(uint64_t recording, std::chrono::system_clock::time_point at,
                          std::optional<double> hostSeconds);
    void recordingFinished(uint64_t recording, std::optional<foundation::Error> failure);
    // Fails `completed` after the watchdog's time unless the output is still finishing the movie,
    // in which case it looks again after as long. `watchdog` holds the running timer.
    void armEndWatchdog(const std::shared_ptr<RecordingCompletion>& completed,
                        std::optional<ui::Timer>& watchdog);

    std::shared_ptr<capture::CaptureSession> session_;
    std::shared_ptr<const capture::CaptureDeviceDirectory> devices_;
    ui::Scheduler& scheduler_;
    CameraEncoderProbe encoderProbe_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<capture::MovieFileOutput> output_;
    // Queue side.
    std::shared_ptr<capture::FrameOutput> signalOutput_;
    std::optional<CameraConfigurationSignature> configuredSignature_;

    // Main-thread side.
    std::optional<CameraCodec> recordingCodec_;
    std::optional<std::filesystem::path> recordingURL_;
    std::optional<std::chrono::system_clock::time_point> startedAt_;
    std::optional<double> startedHostSeconds_;
    std::shared_ptr<RecordingCompletion> started_;
    std::shared_ptr<RecordingCompletion> completed_;
    uint64_t recording_ = 0;
    // Recordings asked to end whose movies are still being finished, by number: the next recording
    // may start meanwhile.
    std::map<uint64_t, std::shared_ptr<RecordingCompletion>> ending_;

    // Last, so that it finishes its work before anything it touches goes.
    foundation::SerialQueue queue_{kQueueName};
};

}  // namespace kiv::recorder
