/*
 * Turns what the media reader reports about a file into the fields of a probe's result. The path
 * is checked first, then read, and the reader's findings go through a conversion that needs no
 * file and cannot report an error. Just the first video and the first audio track are described.
 * Durations and frame sizes that cannot be expressed as whole numbers become 0 and do not fail the
 * probe.
 */
#include "kiv/media_helper/probe.hpp"

#include <cmath>

#include "kiv/media_helper/source_file.hpp"

namespace kiv::media_helper {

using foundation::MediaTime;
using foundation::Result;

namespace {

// Rounds half away from zero; values that are not finite or lie outside 64 bits give 0 (a damaged
// header must not stop the program or produce a number the host cannot read).
int64_t wholeOrZero(double value) {
    const double rounded = std::round(value);
    // The bounds are -2^63, which still fits, and 2^63, which does not, hence the differing
    // comparisons. Converting a double outside them to int64_t would be undefined.
    if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0)
        return 0;
    return int64_t(rounded);
}

// Counts on a scale of 1000000: a value of 45 at timescale 30 gives 1500000. The result is checked
// again, as the conversion may not yield a number.
int64_t ticksOf(const MediaTime& time) {
    if (!time.isNumeric()) return 0;
    const MediaTime converted = time.convertScale(1000000, foundation::Rounding::halfAwayFromZero);
    return converted.isNumeric() ? converted.value : 0;
}

VideoStream videoStream(const media::VideoTrackInfo& track) {
    VideoStream video;
    const foundation::Size shown = track.transformedSize();
    video.width = wholeOrZero(std::abs(shown.width));
    video.height = wholeOrZero(std::abs(shown.height));
    const MediaTime& minimum = track.minFrameDuration;
    const double nominal = double(track.nominalFrameRate);
    // The rate is the shortest frame duration turned upside down: 1001 at timescale 30000 gives
    // exactly 30000/1001. Requiring at least 1 keeps zero out of the denominator.
    if (minimum.isNumeric() && minimum.value >= 1) {
        video.frameRateNumerator = minimum.timescale;
        video.frameRateDenominator = minimum.value;
    } else if (nominal > 0 && std::isfinite(nominal * 1000.0)) {
        // Without a usable duration the nominal rate is kept to three decimals, so 29.97 becomes
        // 29970/1000.
        video.frameRateNumerator = wholeOrZero(nominal * 1000.0);
        video.frameRateDenominator = 1000;
    }
    video.nominalFrameRate = nominal;
    video.codec = Probe::codecName(track.codec);
    video.rotationDegrees = Probe::rotationDegrees(track.preferredTransform);
    const foundation::AffineTransform& t = track.preferredTransform;
    // Exact comparison: a translation alone already counts as a transform.
    video.hasNonIdentityTransform = !(t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0);
    return video;
}

}  // namespace

Result<ProbeResult> Probe::run(const std::string& path) {
    // A path that does not exist passes this check, so the error for it comes from the reader
    // below.
    if (auto checked = checkSourceFile(path); !checked) return checked.error();
    auto info = media::probeMedia(path);
    if (!info) return info.error();
    return fromInfo(*info);
}

ProbeResult Probe::fromInfo(const media::MediaInfo& info) {
    ProbeResult result;
    result.durationTicks = ticksOf(info.duration);
    if (!info.videoTracks.empty()) result.video = videoStream(info.videoTracks.front());
    if (!info.audioTracks.empty()) {
        const media::AudioTrackInfo& track = info.audioTracks.front();
        AudioStream audio;
        audio.channels = track.channels;
        audio.sampleRate = track.sampleRate;
        audio.codec = codecName(track.codec);
        result.audio = audio;
    }
    result.isPlayable = info.isPlayable;
    return result;
}

// Reads the code as four characters, highest byte first: 0x61766331 gives "avc1". A missing code
// or a byte beyond ASCII gives "unknown".
std::string Probe::codecName(std::optional<uint32_t> code) {
    if (!code) return "unknown";
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = uint8_t(*code >> shift);
        if (byte > 0x7F) return "unknown";
        text.push_back(char(byte));
    }
    const size_t first = text.find_first_not_of(" \t");
    // Padding is cut off, so "mp3 " gives "mp3"; a code of blanks alone gives an empty name, not
    // "unknown".
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Looks at a and b alone, so a mirrored picture with a = -1 and b = 0 also reports 180.
int64_t Probe::rotationDegrees(const foundation::AffineTransform& transform) {
    const double degrees = std::atan2(transform.b, transform.a) * 180.0 / 3.141592653589793;
    const int64_t whole = wholeOrZero(degrees);
    // Brings the angle into 0 to 359: a = 0 and b = -1 give -90, which becomes 270.
    return ((whole + 360) % 360 + 360) % 360;
}

}  // namespace kiv::media_helper
