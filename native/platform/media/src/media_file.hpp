#pragma once
// What the probe and the frame grabber share: the check every reader of a media file makes first
// (so a missing file reads alike whatever opens it), a stream's times and its transform.
#include <filesystem>
#include <optional>
#include <string>

#include "ffmpeg.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media::detail {

inline std::string quotedFileName(const std::filesystem::path& path) {
    return "\"" + path.filename().string() + "\"";
}

// Opened without blocking, so a FIFO or a device is refused rather than waited on.
inline foundation::Status checkMediaFileReadable(const std::filesystem::path& path) {
    auto opened = foundation::openRegularFile(path, "media file", foundation::FileNaming::fileName);
    if (!opened) return opened.error();
    return {};
}

// A stream timestamp as media time, exact in the stream's own timescale when its base is 1/n and in
// microseconds otherwise; none when the stream does not know it.
inline std::optional<foundation::MediaTime> streamTime(int64_t value, AVRational base) {
    if (value == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) return std::nullopt;
    if (base.num == 1) return foundation::MediaTime::make(value, base.den);
    return foundation::MediaTime::make(av_rescale_q(value, base, AVRational{1, 1000000}), 1000000);
}

// The stream's display matrix as a transform; the identity without one.
inline foundation::AffineTransform displayTransform(const AVStream* stream) {
    const int32_t* m = ffmpeg::displayMatrix(stream);
    if (!m) return foundation::AffineTransform::identity();
    constexpr double kUnit = 65536.0;  // 16.16 fixed point
    return foundation::AffineTransform{m[0] / kUnit, m[1] / kUnit, m[3] / kUnit,
                                       m[4] / kUnit, m[6] / kUnit, m[7] / kUnit};
}

}  // namespace kiv::media::detail
