#pragma once
// Why the camera could not be used or recorded. The description is the sentence the user reads.
#include <string_view>

namespace kiv::recorder {

enum class CameraError { unavailable, didNotStart, endedEarly };

constexpr std::string_view cameraErrorDescription(CameraError error) {
    switch (error) {
        case CameraError::unavailable:
            return "The selected camera is unavailable.";
        case CameraError::didNotStart:
            return "The camera did not start recording. Another app may be using it.";
        case CameraError::endedEarly:
            return "The camera stopped recording before the take ended.";
    }
    return {};
}

}  // namespace kiv::recorder
