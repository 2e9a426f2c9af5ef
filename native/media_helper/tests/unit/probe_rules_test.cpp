/*
 * Checks the rules by which Probe turns media information into the values it reports: codec names,
 * rotation, displayed size, frame rate and duration. Each test walks a table of inputs and
 * expected results. The codec and rotation tables call their Probe function directly, while the
 * others fill a MediaInfo in memory and read the outcome of Probe::fromInfo. Tests that need a
 * video stream start from the same 1920x1080 track and change only the fields under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/media_helper/probe.hpp"

namespace kiv::media_helper {
namespace {

using foundation::AffineTransform;
using foundation::MediaTime;

media::MediaInfo withVideo(const media::VideoTrackInfo& track) {
    media::MediaInfo info;
    info.videoTracks.push_back(track);
    return info;
}

// Width and height differ, so a rule that failed to swap them on a quarter turn would show.
media::VideoTrackInfo track1920x1080() {
    media::VideoTrackInfo track;
    track.naturalSize = {1920, 1080};
    track.codec = 0x61766331;  // 'avc1'
    return track;
}

TEST(ProbeRules, CodecNames) {
    struct Case {
        std::optional<uint32_t> code;
        std::string expected;
    };
    // The highest byte is the first character. Blanks and tabs are trimmed at both ends, so
    // 0x20096120 leaves "a", but a line feed stops the trimming: 0x6C0A2020 loses its two spaces
    // and keeps "l\n". One byte outside ASCII makes the whole name "unknown".
    const Case cases[] = {
        {0x61616320, "aac"},               // 'aac '
        {0x61766331, "avc1"},              // 'avc1'
        {0x2E6D7033, ".mp3"},              // '.mp3'
        {0x20096120, "a"},                 // ' ', tab, 'a', ' '
        {0x61A96331, "unknown"},           // a byte outside ASCII
        {std::nullopt, "unknown"},         // no format description
        {0x6C0A2020, std::string("l\n")},  // line breaks are kept
    };
    for (const Case& c : cases) EXPECT_EQ(Probe::codecName(c.code), c.expected);
}

TEST(ProbeRules, Rotation) {
    struct Case {
        AffineTransform transform;
        int64_t degrees;
    };
    // The angle follows from the first two entries, as atan2(second, first), and is brought into 0
    // to 359: {0, -1} gives -90, reported as 270. Translation plays no part, and a NaN entry
    // yields 0.
    const Case cases[] = {
        {AffineTransform::identity(), 0},        {{0, 1, -1, 0, 1080, 0}, 90},
        {{-1, 0, 0, -1, 1920, 1080}, 180},       {{0, -1, 1, 0, 0, 1920}, 270},
        {AffineTransform::translation(5, 5), 0}, {{-1, 0, 0, 1, 0, 0}, 180},  // mirrored: atan2(0, -1)
        {{std::nan(""), 0, 0, 1, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Probe::rotationDegrees(c.transform), c.degrees);
}

TEST(ProbeRules, DisplayedSizeAndTransformFlag) {
    struct Case {
        AffineTransform transform;
        int64_t width, height;
        bool nonIdentity;
    };
    // The size is the extent of the transformed frame, without sign: the quarter turn gives |-1 *
    // 1080| = 1080 by 1 * 1920 = 1920. A translation leaves the size alone but still sets the
    // flag. An infinite extent becomes 0 without spoiling the other side.
    const Case cases[] = {
        {AffineTransform::identity(), 1920, 1080, false},
        {{0, 1, -1, 0, 1080, 0}, 1080, 1920, true},
        {AffineTransform::translation(0, 0.5), 1920, 1080, true},
        {{-1, 0, 0, 1, 0, 0}, 1920, 1080, true},
        {{0.5, 0, 0, 0.5, 0, 0}, 960, 540, true},
        {{0.50025, 0, 0, 1, 0, 0}, 960, 1080, true},  // 960.48 rounds down
        {{0.75, 0, 0, 0.5, 0, 0}, 1440, 540, true},
        {{std::numeric_limits<double>::infinity(), 0, 0, 1, 0, 0}, 0, 1080, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto track = track1920x1080();
        track.preferredTransform = c.transform;
        const ProbeResult result = Probe::fromInfo(withVideo(track));
        ASSERT_TRUE(result.video);
        EXPECT_EQ(result.video->width, c.width) << i;
        EXPECT_EQ(result.video->height, c.height) << i;
        EXPECT_EQ(result.video->hasNonIdentityTransform, c.nonIdentity) << i;
    }
}

TEST(ProbeRules, FrameRate) {
    struct Case {
        MediaTime minFrameDuration;
        float nominal;
        int64_t numerator, denominator;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A valid, positive minimum frame duration wins and is inverted: 1001/30000 s gives
    // 30000/1001. Otherwise the nominal rate is rounded to thousandths over 1000, so 0.0001
    // becomes 0/1000, whereas a zero, negative or non-finite rate gives 0/0.
    const Case cases[] = {
        {MediaTime::make(1001, 30000), 29.97f, 30000, 1001},
        {MediaTime::make(1, 25), 25, 25, 1},
        {MediaTime::make(0, 600), 29.97f, 29970, 1000},  // a zero duration is not used
        {MediaTime::invalid(), 23.976f, 23976, 1000},
        {MediaTime::invalid(), 0, 0, 0},
        {MediaTime::invalid(), -5, 0, 0},
        {MediaTime::invalid(), nan, 0, 0},
        {MediaTime::invalid(), 0.0001f, 0, 1000},
        {MediaTime::invalid(), std::numeric_limits<float>::infinity(), 0, 0},
    };
    for (const Case& c : cases) {
        auto track = track1920x1080();
        track.minFrameDuration = c.minFrameDuration;
        track.nominalFrameRate = c.nominal;
        const ProbeResult result = Probe::fromInfo(withVideo(track));
        ASSERT_TRUE(result.video);
        EXPECT_EQ(result.video->frameRateNumerator, c.numerator) << c.nominal;
        EXPECT_EQ(result.video->frameRateDenominator, c.denominator) << c.nominal;
    }
    auto track = track1920x1080();
    track.nominalFrameRate = 29.97f;
    // The expected number is the float 29.97f written out as a double. The comparison is exact, so
    // rounding the rate to 29.97 on the way would fail.
    EXPECT_EQ(Probe::fromInfo(withVideo(track)).video->nominalFrameRate, 29.969999313354492);
}

TEST(ProbeRules, DurationTicksAndAbsentStreams) {
    struct Case {
        MediaTime duration;
        int64_t ticks;
    };
    // Ticks are microseconds, rounded to the nearest: 2/3 s is 666666.67 and gives 666667. Times
    // that are not numeric give 0, as does a duration whose tick count would not fit in 64 bits.
    const Case cases[] = {
        {MediaTime::make(1, 3), 333333},    {MediaTime::make(2, 3), 666667},
        {MediaTime::make(-1, 3), -333333},  {MediaTime::make(90000, 90000), 1000000},
        {MediaTime::indefinite(), 0},       {MediaTime::invalid(), 0},
        {MediaTime::positiveInfinity(), 0}, {MediaTime::make(std::numeric_limits<int64_t>::max(), 1), 0},
    };
    for (const Case& c : cases) {
        media::MediaInfo info;
        info.duration = c.duration;
        info.isPlayable = true;
        const ProbeResult result = Probe::fromInfo(info);
        EXPECT_EQ(result.durationTicks, c.ticks);
        EXPECT_FALSE(result.video);
        EXPECT_FALSE(result.audio);
        EXPECT_TRUE(result.isPlayable);
    }

    // The track alone makes the audio stream present; what it leaves undescribed is reported as
    // "unknown" or 0.
    media::MediaInfo audioOnly;
    media::AudioTrackInfo undescribed;  // no sample description
    audioOnly.audioTracks.push_back(undescribed);
    const ProbeResult result = Probe::fromInfo(audioOnly);
    ASSERT_TRUE(result.audio);
    EXPECT_EQ(result.audio->codec, "unknown");
    EXPECT_EQ(result.audio->channels, 0);
    EXPECT_EQ(result.audio->sampleRate, 0);
}

}  // namespace
}  // namespace kiv::media_helper
