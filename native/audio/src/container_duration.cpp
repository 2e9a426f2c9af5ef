/*
 * Asks the media probe for a file's duration, reusing the movie already read when the caller
 * passes one.
 */
#include "container_duration.hpp"

#include <cmath>

#include "kiv/media/media_probe.hpp"

namespace kiv::audio {

std::optional<double> containerSeconds(const std::filesystem::path& path, const media::MovieReader* movie) {
    const auto info = movie ? media::probeMedia(*movie, path) : media::probeMedia(path);
    if (!info || !info->duration.isNumeric()) return std::nullopt;
    const double seconds = info->duration.seconds();
    // Infinite or not-a-number seconds count as no stated duration.
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

}  // namespace kiv::audio
