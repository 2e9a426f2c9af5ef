#pragma once
// What the probe and the frame grabber share: the check every reader of a media file makes first
// (so a missing file reads alike whatever opens it), and a stream's transform.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ffmpeg.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::media::detail {

inline std::string quotedFileName(const std::filesystem::path& path) {
    return "\"" + path.filename().string() + "\"";
}

inline foundation::Status checkMediaFileReadable(const std::filesystem::path& path) {
    foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return foundation::Error{"The media file " + quotedFileName(path) +
                                 " could not be opened: " + std::strerror(errno) + "."};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return foundation::Error{"The media file " + quotedFileName(path) + " is not a regular file."};
    return {};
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
