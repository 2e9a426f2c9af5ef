// The recorder's reading of a joined movie from the container facts: the limits of a usable picture
// and the rounding of its numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "kiv/recorder/session/media_probe.hpp"

namespace kiv::recorder {
namespace {

using foundation::MediaTime;

// Builds the facts of a movie with one picture track and, if `sound` is set, one default audio
// track. The transform keeps its default, so tests that need a turned picture set it on
// `videoTracks[0]` afterwards.
media::MediaInfo movie(double width, double height, float rate, MediaTime duration, bool sound = false) {
    media::MediaInfo info;
    info.duration = duration;
    media::VideoTrackInfo video;
    video.naturalSize = {width, height};
    video.nominalFrameRate = rate;
    info.videoTracks.push_back(video);
    if (sound) info.audioTracks.emplace_back();
    return info;
}

// A duration becomes whole milliseconds by rounding: 20006/10000 s is 2000.6 ms and gives 2001,
// 19994/10000 s is 1999.4 ms and gives 1999. Width and height are cut instead, so 2.9 gives 2,
// while 1.5 and 1.9 fall to 1 and are refused.
TEST(MediaProbeRecord, NumbersAndLimits) {
    struct Case {
        const char* name;
        media::MediaInfo info;
        std::optional<RecorderFile> expected;  // none: the probe error
    };
    const MediaTime two = MediaTime::make(2, 1);
    const Case cases[] = {
        {"rounds up", movie(1920, 1080, 30, MediaTime::make(20006, 10000), true),
         RecorderFile{"screen", "take/screen.mov", 1920, 1080, 30, 2001, true}},
        {"rounds down", movie(1920, 1080, 30, MediaTime::make(19994, 10000)),
         RecorderFile{"screen", "take/screen.mov", 1920, 1080, 30, 1999, false}},
        {"width truncated", movie(2.9, 1080, 30, two), RecorderFile{"screen", "take/screen.mov", 2, 1080, 30, 2000, false}},
        {"rate widened", movie(640, 480, 29.97f, two),
         RecorderFile{"screen", "take/screen.mov", 640, 480, 29.969999313354492, 2000, false}},
        {"narrow", movie(1.5, 1080, 30, two), std::nullopt},
        {"flat", movie(1920, 1.9, 30, two), std::nullopt},
        {"picture track without samples", movie(1920, 1080, 0, two, true), std::nullopt},
        {"rate not a number", movie(1920, 1080, NAN, two), std::nullopt},
        {"empty", movie(1920, 1080, 30, MediaTime::zero()), std::nullopt},
        {"no duration", movie(1920, 1080, 30, MediaTime::indefinite()), std::nullopt},
        {"no picture", media::MediaInfo{two, true, {}, {media::AudioTrackInfo{}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = MediaProbe::record("screen", "take/screen.mov", c.info);
        if (c.expected) {
            ASSERT_TRUE(file.ok()) << file.error().message;
            EXPECT_EQ(*file, *c.expected);
        } else {
            ASSERT_FALSE(file.ok());
            // Each refused case, from a size too small to a missing picture track, must give this
            // same sentence, so the message does not tell the causes apart.
            EXPECT_EQ(file.error().message, "The recording did not produce a playable video track.");
        }
    }
}

TEST(MediaProbeRecord, TurnedAndMirroredPicturesReportTheirShownSize) {
    media::MediaInfo turned = movie(1920, 1080, 30, MediaTime::make(1, 1));
    // This matrix sends (x, y) to (1080 - y, x), a quarter turn moved back into view. The natural
    // 1920 x 1080 must therefore be reported as 1080 x 1920.
    turned.videoTracks[0].preferredTransform = foundation::AffineTransform{0, 1, -1, 0, 1080, 0};
    auto file = MediaProbe::record("camera", "camera.mov", turned);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->width, 1080);
    EXPECT_EQ(file->height, 1920);
    EXPECT_EQ(file->role, "camera");

    media::MediaInfo mirrored = movie(1920, 1080, 30, MediaTime::make(1, 1));
    // Here x goes to 1920 - x. The factor of -1 turns the transformed width negative, yet the
    // reported width must stay 1920.
    mirrored.videoTracks[0].preferredTransform = foundation::AffineTransform{-1, 0, 0, 1, 1920, 0};
    file = MediaProbe::record("camera", "camera.mov", mirrored);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->width, 1920);
    EXPECT_EQ(file->height, 1080);
}

}  // namespace
}  // namespace kiv::recorder
