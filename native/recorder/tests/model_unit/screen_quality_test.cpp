/*
 * Checks the two pure parts of the recording size rules: the exact mapping between quality values
 * and their raw strings, and the arithmetic that fits a native size into a maximum.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kiv/recorder/capture/screen_quality.hpp"

namespace kiv::recorder {
namespace {

TEST(ScreenQuality, IsMadeOnlyFromItsExactRawValue) {
    EXPECT_EQ(screenQualityRawValue(ScreenQuality::fullHD), "fullHD");
    EXPECT_EQ(screenQualityRawValue(ScreenQuality::uhd4K), "uhd4K");
    EXPECT_EQ(screenQualityFromRawValue("uhd4K"), ScreenQuality::uhd4K);
    EXPECT_EQ(screenQualityFromRawValue("fullHD"), ScreenQuality::fullHD);
    // Matching is by exact text, so other letter case, a short form, a leading space or the empty
    // string gives no quality rather than a default one.
    for (const char* other : {"", "fullhd", "uhd4k", "4K", " fullHD"}) {
        EXPECT_EQ(screenQualityFromRawValue(other), std::nullopt) << other;
    }
    EXPECT_EQ(maximumRecordingSize(ScreenQuality::fullHD), (foundation::Size{1920, 1080}));
    EXPECT_EQ(maximumRecordingSize(ScreenQuality::uhd4K), (foundation::Size{3840, 2160}));
}

TEST(RecordingSize, FitsScalesDownAndKeepsSidesEven) {
    constexpr double kMax = std::numeric_limits<double>::max();
    struct Case {
        foundation::Size native, within;
        RecordingSize expected;
    };
    // In the first case the height decides: 1080 / 1964 is about 0.55, and 3024 times that is
    // about 1662.9, which goes down to the even 1662. A side that would end below 2 becomes 2, as
    // the 0.5 and 0 cases show.
    const Case cases[] = {
        {{3024, 1964}, {1920, 1080}, {1662, 1080}},
        {{5120, 2880}, {3840, 2160}, {3840, 2160}},
        {{2160, 3840}, {1920, 1080}, {1080, 1920}},  // portrait: the limits swap
        {{1280, 720}, {3840, 2160}, {1280, 720}},    // never scaled up
        {{1001, 601}, {1920, 1080}, {1000, 600}},
        {{0.5, 0.5}, {1920, 1080}, {2, 2}},
        {{0, 3}, {1920, 1080}, {2, 2}},
        {{1080, 1080}, {1920, 1080}, {1080, 1080}},  // square counts as landscape
        {{1281.9, 721.3}, {kMax, kMax}, {1280, 720}},
        {{1e300, 3}, {kMax, kMax}, {int64_t{1} << 52, 2}},  // absurdly wide: clamped, not undefined
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recordingSize(c.native, c.within), c.expected)
            << c.native.width << " x " << c.native.height << " within " << c.within.width << " x "
            << c.within.height;
    }
}

}  // namespace
}  // namespace kiv::recorder
