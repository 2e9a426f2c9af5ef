#pragma once
// The camera session of this machine, for the cameras of a camera list. V4L2 cameras stream in
// their active format at the fixed frame duration, and synthetic cameras make their pictures at
// that rate, on a capture thread of the session's own. The movie file output encodes them with the
// media module's movie writer into a movie written in fragments (the output's fragment interval),
// with the microphone input's sound as AAC; frame outputs and the preview handler receive the
// pictures as they are made. A camera that stops delivering ends the recording with the reason.
#include <memory>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/camera_session.hpp"
#include "kiv/capture/v4l2_camera_list.hpp"

namespace kiv::capture {

// The cameras of `cameras`, and the machine's microphones (listMicrophones()).
std::shared_ptr<CaptureDeviceDirectory> makeCameraListDirectory(std::shared_ptr<CameraList> cameras);

// `clock` stamps the frames (the host clock when none is given); V4L2 cameras are opened through
// `io` (the kernel when none is given).
std::shared_ptr<CaptureSession> makeLinuxCaptureSession(std::shared_ptr<const CaptureClock> clock = nullptr,
                                                       std::shared_ptr<V4l2Io> io = nullptr);

}  // namespace kiv::capture
