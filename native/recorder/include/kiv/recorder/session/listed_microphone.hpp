#pragma once
// Microphones as the model keeps them: capture devices made from the capture module's microphone
// list. A microphone has no formats and cannot be configured.
#include <memory>

#include "kiv/capture/camera_session.hpp"
#include "kiv/capture/microphone.hpp"

namespace kiv::recorder {

// The device of one listed microphone; its type is "synthetic" for a synthetic microphone.
std::shared_ptr<capture::CaptureDevice> microphoneDevice(const capture::Microphone& microphone);

// The system's default microphone; none when there is none or the list cannot be read.
std::shared_ptr<capture::CaptureDevice> defaultMicrophoneDevice();

}  // namespace kiv::recorder
