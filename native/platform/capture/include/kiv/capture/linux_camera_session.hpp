#pragma once
// The camera session of this machine, for the cameras of a camera list. Synthetic cameras make
// their pictures on a capture thread of the session's own, at the camera's fixed frame rate; the
// movie file output encodes them with the media module's movie writer into a movie written in
// fragments (the output's fragment interval), with the microphone input's sound as AAC; frame
// outputs and the preview handler receive the pictures as they are made.
#include <memory>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/camera_session.hpp"

namespace kiv::capture {

// The cameras of `cameras`, and the machine's microphones (listMicrophones()).
std::shared_ptr<CaptureDeviceDirectory> makeCameraListDirectory(std::shared_ptr<CameraList> cameras);

// `clock` stamps the frames (the host clock when none is given).
std::shared_ptr<CaptureSession> makeLinuxCaptureSession(std::shared_ptr<const CaptureClock> clock = nullptr);

}  // namespace kiv::capture
