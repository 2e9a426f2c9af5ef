/*
 * Converts capture times to seconds on the host clock and decides which of two camera lead
 * estimates to use. The measured lead wins when it exists and lies near the one from the start
 * callbacks, and the decision is logged either way.
 */
#include "kiv/recorder/Audio/camera_alignment.hpp"

#include <cmath>
#include <cstdio>

#include "kiv/foundation/log.hpp"

namespace kiv::recorder {

namespace {

const foundation::CategoryLog& alignmentLog() {
    static const foundation::CategoryLog log("works.kiv.video.recorder", "sync");
    return log;
}

// Leads further apart than this are not trusted to the capture times.
constexpr double kWidestGap = 1.5;

}  // namespace

// Empty without a clock, or when the time is not numeric before or after conversion.
std::optional<double> CameraAlignment::hostSeconds(const foundation::MediaTime& time,
                                                   const capture::CaptureClock* clock) {
    if (clock == nullptr || !time.isNumeric()) return std::nullopt;
    const foundation::MediaTime host = capture::convertTime(time, *clock, *capture::CaptureClock::host());
    if (!host.isNumeric()) return std::nullopt;
    const double seconds = host.seconds();
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

double CameraAlignment::chosen(long index, double byCallbacks, std::optional<double> measured) {
    char line[256];
    if (!measured || !std::isfinite(*measured)) {
        std::snprintf(line, sizeof line,
                      "Segment %ld camera placed by start callbacks: capture timestamps unavailable", index);
        alignmentLog().info(line);
        return byCallbacks;
    }
    const double gap = *measured - byCallbacks;
    // A measured 0.2 against 0.5 by callbacks is close and wins; 2.0 against 0.3 differs by 1.7
    // and loses. A gap of exactly kWidestGap also loses.
    const bool close = std::fabs(gap) < kWidestGap;
    std::snprintf(line, sizeof line,
                  "Segment %ld camera lead %.*f s by capture times, %.*f s by start callbacks (%.*f ms apart); %s used",
                  index, 3, *measured, 3, byCallbacks, 0, gap * 1000,
                  close ? "capture times" : "callbacks, the gap is too wide");
    alignmentLog().info(line);
    if (!close) return byCallbacks;
    // Only the measured lead is raised to zero; the log line above shows it unclamped.
    return *measured < 0 ? 0 : *measured;
}

}  // namespace kiv::recorder
