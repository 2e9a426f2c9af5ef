#pragma once
// Sets a capture session up to record one camera, and optionally one microphone, into the
// recorder's movie output in a chosen mode, and checks afterwards that a recorded camera movie is
// in the codec that was asked for.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv/capture/camera_session.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/capture/camera_error.hpp"
#include "kiv/recorder/capture/camera_recording_settings.hpp"

namespace kiv::recorder {

// A configuration fails with the camera's error, the settings' error, or the platform's (or the
// encoder check's writer's) error unchanged.
using CameraConfigurationFailure = std::variant<CameraError, CameraConfigurationError, foundation::Error>;
std::string description(const CameraConfigurationFailure& failure);

class CameraConfiguration {
  public:
    // Rebuilds the session: the camera's current format is kept when it fits the settings, else the
    // first fitting format of the camera's list is set; the inputs and outputs are replaced by the
    // camera's (and the microphone's) input and `output`; the frame rate is fixed and the video
    // encoded as the settings say. The session is left configured, not started. Nothing in the
    // session changes when the camera, the microphone, a fitting format, the encoder or an input
    // is missing; a later failure leaves the session's batch committed and the camera unlocked.
    static foundation::Expected<void, CameraConfigurationFailure> apply(
        capture::CaptureSession& session, const capture::CaptureDeviceDirectory& devices,
        const std::shared_ptr<capture::MovieFileOutput>& output, const std::string& cameraID,
        const std::optional<std::string>& microphoneID, const CameraRecordingSettings& settings,
        const CameraEncoderProbe& encoderProbe = {});

    // Whether the first video track of a finished camera movie is in `codec`. A movie that cannot
    // be read fails with the reader's error; one without video, or in another codec, with
    // unexpectedCodec.
    static foundation::Expected<void, CameraConfigurationFailure> verifyRecording(
        const std::filesystem::path& movie, CameraCodec codec);
};

}  // namespace kiv::recorder
