/*
 * Turns a probed media file into the RecorderFile that describes it: file() probes and passes on a
 * probe failure, while record() checks the duration and first video track before filling in the
 * fields.
 */
#include "kiv/recorder/session/media_probe.hpp"

#include <cmath>

namespace kiv::recorder {

foundation::Result<RecorderFile> MediaProbe::file(const std::string& role, const std::filesystem::path& url) {
    auto info = media::probeMedia(url);
    if (!info) return info.error();
    return record(role, url, *info);
}

foundation::Result<RecorderFile> MediaProbe::record(const std::string& role, const std::filesystem::path& url,
                                                    const media::MediaInfo& info) {
    // A duration that is not numeric becomes NaN, which the finite test below rejects as invalid
    // video.
    const double seconds = info.duration.isNumeric() ? info.duration.seconds() : NAN;
    if (info.videoTracks.empty() || !std::isfinite(seconds) || !(seconds > 0))
        return error(ProbeError::invalidVideo);
    const media::VideoTrackInfo& video = info.videoTracks.front();
    const foundation::Size shown = video.transformedSize();
    // A transform that flips or turns the picture can give a negative size; only its extent
    // matters here.
    const double width = std::fabs(shown.width);
    const double height = std::fabs(shown.height);
    // The rate is kept in single precision and widened as it is, so 29.97 reads 29.969999313354492.
    const double frameRate = double(video.nominalFrameRate);
    if (!(width >= 2) || !(height >= 2) || !std::isfinite(frameRate) || !(frameRate > 0))
        return error(ProbeError::invalidVideo);
    RecorderFile file;
    file.role = role;
    file.filePath = url.string();
    // Fractions of a pixel are dropped, so 1919.6 gives 1919, while the duration is rounded:
    // 2.0006 seconds gives 2001.
    file.width = int64_t(std::trunc(width));
    file.height = int64_t(std::trunc(height));
    file.frameRate = frameRate;
    file.durationMs = std::llround(seconds * 1000);
    file.hasAudio = !info.audioTracks.empty();
    return file;
}

}  // namespace kiv::recorder
