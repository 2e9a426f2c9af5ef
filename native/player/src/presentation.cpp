/*
 * Stateless arithmetic for showing video: window size, row padding, the centred fit of a picture
 * and the time a frame is due.
 */
#include "kiv/player/presentation.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::player {

WindowSize windowSizeFor(uint32_t videoWidth, uint32_t videoHeight) {
    return {std::min<uint32_t>(videoWidth, 1280), std::min<uint32_t>(videoHeight, 800)};
}

uint32_t paddedBytesPerRow(uint32_t videoWidth) {
    // Rounds up to whole blocks of 64 pixels, 256 bytes each: width 65 gives 128 / 64 * 256 = 512.
    return (videoWidth + 63) / 64 * 256;
}

Viewport letterboxViewport(float surfaceWidth, float surfaceHeight, float videoWidth, float videoHeight) {
    // The smaller ratio keeps both sides inside: 1920x1080 on 1280x800 becomes 1280x720 at y = 40.
    const float scale = std::min(surfaceWidth / videoWidth, surfaceHeight / videoHeight);
    const float width = scale * videoWidth;
    const float height = scale * videoHeight;
    return {(surfaceWidth - width) * 0.5f, (surfaceHeight - height) * 0.5f, width, height};
}

std::chrono::nanoseconds frameDueTime(uint64_t index, double fps) {
    const double seconds = static_cast<double>(index) / fps;
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace kiv::player
