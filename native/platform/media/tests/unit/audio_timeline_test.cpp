#include "kiv/media/audio_timeline.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::media {
namespace {

TEST(AudioTimeline, LateBuffersWaitBehindSilenceAndOverlapsAreDropped) {
    struct Case {
        int64_t writtenEnd, start, frames;
        AudioTimelineStep expected;
    };
    const std::vector<Case> cases{
        {0, 0, 1000, {0, 0}},               // the first buffer
        {48000, 48000, 1000, {0, 0}},       // follows on
        {48000, 57600, 1000, {9600, 0}},    // 0.2 s lost before it
        {48000, 24000, 48000, {0, 24000}},  // half of it was written already
        {48000, 0, 1000, {0, 1000}},        // wholly inside what was written
        {48000, 47999, 0, {0, 0}},          // empty
    };
    for (const auto& c : cases) {
        const AudioTimelineStep step = placeOnTimeline(c.writtenEnd, c.start, c.frames);
        EXPECT_EQ(step.silenceFrames, c.expected.silenceFrames)
            << c.writtenEnd << " " << c.start << " " << c.frames;
        EXPECT_EQ(step.dropFrames, c.expected.dropFrames)
            << c.writtenEnd << " " << c.start << " " << c.frames;
    }
}

}  // namespace
}  // namespace kiv::media
