// The window size, padded rows, letterbox and due times as tables.
#include <gtest/gtest.h>

#include "kiv/player/presentation.hpp"

namespace kiv::player {
namespace {

// Checks the pure arithmetic behind showing a frame: window size, upload row length, picture
// placement and due time. The cases meet in one example: a 2000x500 video gets a 1280x500 window,
// which no longer has the video's shape, and the letterbox then fits the picture inside it.
TEST(PresentationTest, WindowSidesAreClampedEachOnItsOwn) {
    EXPECT_EQ(windowSizeFor(3840, 2160), (WindowSize{1280, 800}));
    EXPECT_EQ(windowSizeFor(640, 360), (WindowSize{640, 360}));
    EXPECT_EQ(windowSizeFor(2000, 500), (WindowSize{1280, 500}));
    EXPECT_EQ(windowSizeFor(1080, 1920), (WindowSize{1080, 800}));
    EXPECT_EQ(windowSizeFor(1, 1), (WindowSize{1, 1}));
}

TEST(PresentationTest, RowsArePaddedTo256Bytes) {
    // A pixel takes 4 bytes, so 64 pixels fill 256 bytes exactly, while 65 need 260 and go up to
    // 512.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {{1, 256},    {64, 256},    {65, 512},
                                                              {320, 1280}, {1920, 7680}, {8192, 32768}};
    for (const auto& [width, padded] : cases) EXPECT_EQ(paddedBytesPerRow(width), padded) << width;
    // At the largest size the upload buffer is 256 MiB.
    EXPECT_EQ(uint64_t{paddedBytesPerRow(8192)} * 8192, 256ull * 1024 * 1024);
}

TEST(PresentationTest, LetterboxKeepsTheAspectAndCentres) {
    struct Case {
        float sw, sh, fw, fh;
        Viewport expected;
    };
    // The smaller of the two scales wins and the spare space is halved. For 1080x1920 in 1280x800
    // that is 800/1920, giving a width of 450 and x = (1280 - 450) / 2 = 415.
    const std::vector<Case> cases = {
        {1280, 800, 1920, 1080, {0, 40, 1280, 720}},
        {1280, 800, 1080, 1920, {415, 0, 450, 800}},
        {320, 240, 320, 240, {0, 0, 320, 240}},
        {1280, 500, 2000, 500, {0, 90, 1280, 320}},
    };
    for (const auto& c : cases) {
        const Viewport v = letterboxViewport(c.sw, c.sh, c.fw, c.fh);
        EXPECT_NEAR(v.x, c.expected.x, 1e-3);
        EXPECT_NEAR(v.y, c.expected.y, 1e-3);
        EXPECT_NEAR(v.width, c.expected.width, 1e-3);
        EXPECT_NEAR(v.height, c.expected.height, 1e-3);
    }
}

TEST(PresentationTest, FramesAreDueAtIndexOverRate) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(frameDueTime(0, 30), nanoseconds(0));
    EXPECT_EQ(frameDueTime(30, 30), nanoseconds(1'000'000'000));
    EXPECT_EQ(frameDueTime(1, 30), nanoseconds(33'333'333));
    EXPECT_EQ(frameDueTime(2, 30), nanoseconds(66'666'667));  // rounded, not truncated
    // 1001 / 29.97 s is about 33400066733.4 ns, so here rounding goes down.
    EXPECT_EQ(frameDueTime(1001, 29.97), nanoseconds(33'400'066'733));
}

}  // namespace
}  // namespace kiv::player
