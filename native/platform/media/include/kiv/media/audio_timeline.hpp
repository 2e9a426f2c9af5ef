#pragma once
// How a writer of sound keeps its timeline when buffers arrive stamped: a buffer that starts after
// the end of what was written is preceded by silence up to its start, and the part of a buffer that
// overlaps what was written is dropped. A lost buffer so never moves later sound earlier, and a
// repeated one is never heard twice.
#include <algorithm>
#include <cstdint>

namespace kiv::media {

struct AudioTimelineStep {
    int64_t silenceFrames = 0;  // silence to write before the buffer
    int64_t dropFrames = 0;     // frames to drop from the buffer's start (all of them when it lies inside)
};

// `writtenEnd` is the frame where what was written ends; the buffer starts at frame `start` and holds
// `frames` frames (all on the same rate, counted from the same zero).
constexpr AudioTimelineStep placeOnTimeline(int64_t writtenEnd, int64_t start, int64_t frames) {
    if (frames <= 0) return {};
    if (start >= writtenEnd) return {start - writtenEnd, 0};
    return {0, std::min(writtenEnd - start, frames)};
}

}  // namespace kiv::media
