#include <cmath>
#include <system_error>

#include "kiv/player/arguments.hpp"

namespace kiv::player {

namespace {

constexpr uint32_t kMaxDimension = 8192;  // the largest 2D texture the presenter can rely on

// A symbolic link is followed; a directory, a missing path or an unreadable folder all fail.
bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

PlayerStatus validateArguments(const Arguments& arguments) {
    if (!isRegularFile(arguments.input)) {
        return PlayerError{"Input video does not exist: " + arguments.input.string(), {}};
    }
    if (!isRegularFile(arguments.ffmpeg)) {
        return PlayerError{"FFmpeg does not exist: " + arguments.ffmpeg.string(), {}};
    }
    const auto inRange = [](uint32_t side) { return side >= 1 && side <= kMaxDimension; };
    if (!inRange(arguments.width) || !inRange(arguments.height)) {
        return PlayerError{"Video dimensions must be between 1 and 8192 pixels", {}};
    }
    // NaN fails every comparison, so it is refused with the out-of-range values.
    if (!std::isfinite(arguments.fps) || !(arguments.fps >= 1.0 && arguments.fps <= 240.0)) {
        return PlayerError{"Frame rate must be between 1 and 240 fps", {}};
    }
    // -0.0 < 0.0 is false: negative zero passes.
    if (!std::isfinite(arguments.start) || arguments.start < 0.0) {
        return PlayerError{"Start time must be non-negative", {}};
    }
    return {};
}

}  // namespace kiv::player
