#pragma once
// The geometry and timing rules of presenting frames, apart from any window or GPU.
#include <chrono>
#include <cstdint>

namespace kiv::player {

// The window's inner size in logical points: each side of the video clamped on its own, so the window
// need not keep the video's aspect ratio (the frame is letterboxed inside it).
struct WindowSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};
WindowSize windowSizeFor(uint32_t videoWidth, uint32_t videoHeight);

// A row of RGBA texels rounded up to the 256-byte alignment of buffer-to-texture copies.
uint32_t paddedBytesPerRow(uint32_t videoWidth);

// Where the frame is drawn in a surface, from its top-left corner, in physical pixels.
struct Viewport {
    float x = 0, y = 0, width = 0, height = 0;
};
// The largest rectangle of the video's aspect ratio that fits the surface, centred.
Viewport letterboxViewport(float surfaceWidth, float surfaceHeight, float videoWidth, float videoHeight);

// When frame `index` is due after the start of playback, rounded to the nearest nanosecond.
std::chrono::nanoseconds frameDueTime(uint64_t index, double fps);

inline constexpr uint64_t kStatsInterval = 120;  // a "stats" line after every 120th displayed frame

}  // namespace kiv::player
