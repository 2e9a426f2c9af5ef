#include "kiv/recorder/Audio/camera_alignment.hpp"

#include <cmath>

namespace kiv::recorder {

std::optional<double> CameraAlignment::hostSeconds(const foundation::MediaTime& time,
                                                   const capture::CaptureClock* clock) {
    if (clock == nullptr || !time.isNumeric()) return std::nullopt;
    const foundation::MediaTime host = capture::convertTime(time, *clock, *capture::CaptureClock::host());
    if (!host.isNumeric()) return std::nullopt;
    const double seconds = host.seconds();
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace kiv::recorder
