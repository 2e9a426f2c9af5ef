/*
 * Checks how a start-encode request is turned into validated settings, and which message each bad
 * value gives. The wire builders supply defaults and a test changes what it is about; messageOf
 * reduces success to an empty string, so good and bad rows share a table. Frame-rate arithmetic
 * comes first, then video and audio settings alone, then the whole request, where the order of
 * checks and the rules between parts matter. The last test uses real files and links to compare
 * the output with the audio input.
 */
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "gtest/gtest.h"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

// With no arguments this describes 1920x1080 h264 at 30 frames per second. Bit rate, key-frame
// interval and frame count are left as the struct initialises them.
WireEncodeStart::Video wireVideo(std::string codec = "h264", int64_t width = 1920, int64_t height = 1080,
                                 int64_t numerator = 30, int64_t denominator = 1) {
    WireEncodeStart::Video video;
    video.codec = std::move(codec);
    video.width = width;
    video.height = height;
    video.frameRateNumerator = numerator;
    video.frameRateDenominator = denominator;
    return video;
}

// The output and audio input differ, so the same-file rule stays quiet unless a test changes one.
// The output keeps its .mov name even for mp4 requests.
WireEncodeStart wireStart(std::string container, WireEncodeStart::Video video,
                          std::optional<std::string> audioCodec = std::nullopt) {
    WireEncodeStart wire;
    wire.output = "/tmp/out/movie.mov";
    wire.container = std::move(container);
    wire.video = std::move(video);
    if (audioCodec) wire.audio = WireEncodeStart::Audio{"/tmp/in/sound.wav", *audioCodec, std::nullopt};
    return wire;
}

template <class T>
std::string messageOf(const Validated<T>& validated) {
    return validated ? "" : validated.error().message;
}

// The scale is the smallest multiple of the numerator that is at least 600, so that a frame lasts
// a whole number of ticks. For 7 that is 7 * 86 = 602, and for 599 it is 2 * 599 = 1198; 601 and
// 30000 already suffice as they stand.
TEST(FrameRateTest, TrackTimeScale) {
    const std::pair<int32_t, int32_t> cases[] = {{1, 600},   {7, 602},      {24, 600},   {25, 600},
                                                 {30, 600},  {60, 600},     {599, 1198}, {600, 600},
                                                 {601, 601}, {30000, 30000}};
    for (auto [numerator, scale] : cases) {
        EXPECT_EQ((FrameRate{numerator, 1}.trackTimeScale()), scale) << numerator;
    }
}

TEST(FrameRateTest, Validation) {
    struct Case {
        int64_t numerator, denominator;
        const char* message;
    };
    // Each term is checked against its own range before the rate as a whole: 1000001/1000 breaks
    // both rules but reports the numerator. The limits are inclusive, so 1/100 and 1000/1 pass,
    // while 1/101 is just under 0.01.
    const Case cases[] = {
        {1, 100, ""},
        {1000, 1, ""},
        {30000, 1001, ""},
        {1, 101, "The frame rate must be between 0.01 and 1000 frames per second."},
        {1001, 1, "The frame rate must be between 0.01 and 1000 frames per second."},
        {1000001, 1000, "video.frameRateNumerator must be between 1 and 1000000 (got 1000001)."},
        {0, 1, "video.frameRateNumerator must be between 1 and 1000000 (got 0)."},
        {30, 0, "video.frameRateDenominator must be between 1 and 1000000 (got 0)."},
        {30, -1, "video.frameRateDenominator must be between 1 and 1000000 (got -1)."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(FrameRate::validated(c.numerator, c.denominator)), c.message)
            << c.numerator << "/" << c.denominator;
    }
    // Rates compare term by term without reducing, so equal speeds can be unequal values.
    EXPECT_NE((FrameRate{30, 1}), (FrameRate{60, 2}));
}

TEST(FrameRateTest, FrameArithmetic) {
    FrameRate ntsc{30000, 1001};
    // Frame n starts at n * denominator ticks of a clock that runs at the numerator: 30 * 1001 =
    // 30030 ticks of 1/30000 s.
    auto t = ntsc.timeOfFrame(30);
    EXPECT_EQ(t.value, 30030);
    EXPECT_EQ(t.timescale, 30000);
    EXPECT_TRUE(t.isNumeric());
    EXPECT_EQ(ntsc.samplesInFrames(30, 48000), 48048);  // 1.001 s
    EXPECT_EQ(ntsc.samplesInFrames(1, 44100), 1471);    // 1471.47 truncated
    EXPECT_DOUBLE_EQ(ntsc.secondsForFrames(30), 1.001);
    // The largest frame index times the largest denominator times a high sample rate needs 128 bits.
    FrameRate slow{1, 100};
    EXPECT_EQ(slow.samplesInFrames(2147483646, 192000), int64_t{2147483646} * 100 * 192000);
    // Here the product before division is about 4.1e20, past the signed 64-bit limit of about
    // 9.2e18, although the quotient, about 4.1e14, fits.
    FrameRate wide{1000000, 1000000};
    EXPECT_EQ(wide.samplesInFrames(2147483646, 192000), int64_t{2147483646} * 192000);
}

TEST(VideoSettingsTest, DefaultBitRatesAndClamps) {
    struct Case {
        const char* codec;
        int64_t width, height, numerator, denominator;
        int64_t bitrate;
    };
    // The default is pixels per second times a codec factor: 1920 * 1080 * 30 * 0.12 = 7464960 for
    // h264, with 0.08 for hevc. The result is held between 1000000 and 400000000: 320x240 at 10
    // gives 92160 and is raised, 7680x4320 at 120 gives about 478 million and is lowered.
    const Case cases[] = {
        {"h264", 1920, 1080, 30, 1, 7464960},
        {"h264", 1920, 1080, 30000, 1001, int64_t(0.12 * (30000.0 / 1001.0 * (1920 * 1080)))},
        {"hevc", 1920, 1080, 30, 1, 4976640},
        {"prores422", 1920, 1080, 30, 1, 7464960},
        {"h264", 320, 240, 10, 1, 1000000},
        {"h264", 7680, 4320, 120, 1, 400000000},
    };
    for (const auto& c : cases) {
        auto video =
            VideoSettings::fromWire(wireVideo(c.codec, c.width, c.height, c.numerator, c.denominator));
        ASSERT_TRUE(video) << video.error().message;
        EXPECT_EQ(video->effectiveBitrate(), c.bitrate) << c.codec << " " << c.width << "x" << c.height;
    }
    // This ties the expression in the table to the literal that the output-settings test expects.
    EXPECT_EQ(int64_t(0.12 * (30000.0 / 1001.0 * (1920 * 1080))), 7457502);

    auto given = wireVideo("hevc", 320, 240, 10, 1);
    // An explicit rate bypasses the default's floor, so 20000 stays below 1000000.
    given.bitrate = 20000;
    EXPECT_EQ(VideoSettings::fromWire(given)->effectiveBitrate(), 20000);
}

TEST(VideoSettingsTest, Messages) {
    auto with = [](WireEncodeStart::Video video, auto change) {
        change(video);
        return messageOf(VideoSettings::fromWire(video));
    };
    using V = WireEncodeStart::Video;
    struct Case {
        std::string message;
        const char* expected;
    };
    // Size limits come before the evenness rule, so width 1 reports its range rather than being
    // odd. h264 and hevc need both sides even, prores422 and prores422hq only the width,
    // prores4444 neither. Bit rates are rounded before the range check: 9999.5 becomes 10000 and
    // passes, 9999.4 becomes 9999. The value 1e19 does not fit in int64_t, so it has to be refused
    // without converting it first. Key-frame intervals are not rounded, so 3600.5 fails.
    const Case cases[] = {
        {with(wireVideo("H264"), [](V&) {}),
         "video.codec \"H264\" is not one of \"h264\", \"hevc\", \"prores422\", \"prores422hq\", "
         "\"prores4444\"."},
        {with(wireVideo("h264", 1921, 1080), [](V&) {}),
         "h264 needs an even width and height (got 1921x1080)."},
        {with(wireVideo("hevc", 1920, 1081), [](V&) {}),
         "hevc needs an even width and height (got 1920x1081)."},
        {with(wireVideo("prores422", 1921, 1080), [](V&) {}),
         "prores422 needs an even width (got 1921x1080)."},
        {with(wireVideo("prores422hq", 1921, 1081), [](V&) {}),
         "prores422hq needs an even width (got 1921x1081)."},
        {with(wireVideo("prores422", 1920, 1081), [](V&) {}), ""},
        {with(wireVideo("prores4444", 1001, 1081), [](V&) {}), ""},
        {with(wireVideo("h264", 1, 1080), [](V&) {}), "video.width must be between 2 and 16384 (got 1)."},
        {with(wireVideo("h264", 16384, 16384), [](V&) {}), ""},
        {with(wireVideo("h264", 16385, 1080), [](V&) {}),
         "video.width must be between 2 and 16384 (got 16385)."},
        {with(wireVideo("h264", 2, 0), [](V&) {}), "video.height must be between 2 and 16384 (got 0)."},
        {with(wireVideo(), [](V& v) { v.bitrate = 9999.5; }), ""},
        {with(wireVideo(), [](V& v) { v.bitrate = 9999.4; }),
         "video.bitrate must be between 10000 and 2000000000 (got 9999)."},
        {with(wireVideo(), [](V& v) { v.bitrate = 0; }), "video.bitrate must be a number above 0."},
        {with(wireVideo(), [](V& v) { v.bitrate = -1e6; }), "video.bitrate must be a number above 0."},
        {with(wireVideo(), [](V& v) { v.bitrate = std::numeric_limits<double>::infinity(); }),
         "video.bitrate must be a number above 0."},
        {with(wireVideo(), [](V& v) { v.bitrate = 2000000000.4; }), ""},
        {with(wireVideo(), [](V& v) { v.bitrate = 1e19; }),
         "video.bitrate must be between 10000 and 2000000000 (got 1e+19)."},
        {with(wireVideo(), [](V& v) { v.keyFrameIntervalSeconds = 3600; }), ""},
        {with(wireVideo(), [](V& v) { v.keyFrameIntervalSeconds = 3600.5; }),
         "video.keyFrameIntervalSeconds must be at most 3600."},
        {with(wireVideo(), [](V& v) { v.keyFrameIntervalSeconds = 0; }),
         "video.keyFrameIntervalSeconds must be a number above 0."},
        {with(wireVideo(), [](V& v) { v.keyFrameIntervalSeconds = std::nan(""); }),
         "video.keyFrameIntervalSeconds must be a number above 0."},
        {with(wireVideo(), [](V& v) { v.frames = 0; }),
         "video.frames must be between 1 and 2147483646 (got 0)."},
        {with(wireVideo(), [](V& v) { v.frames = 2147483647; }),
         "video.frames must be between 1 and 2147483646 (got 2147483647)."},
        {with(wireVideo(), [](V& v) { v.frames = 2147483646; }), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// A key-frame interval given in the request is passed through; hevc shows the default of 2
// seconds. The entropy mode is set for h264 and left empty for hevc.
TEST(VideoSettingsTest, OutputSettings) {
    auto h264 = wireVideo("h264", 1920, 1080, 30000, 1001);
    h264.keyFrameIntervalSeconds = 0.5;
    auto settings = VideoSettings::fromWire(h264)->outputSettings();
    EXPECT_EQ(settings.codec, VideoCodec::h264);
    EXPECT_EQ(settings.width, 1920);
    EXPECT_EQ(settings.height, 1080);
    EXPECT_EQ(settings.color, VideoColorProperties{});
    EXPECT_TRUE(settings.preferHardwareEncoder);
    ASSERT_TRUE(settings.compression);
    EXPECT_EQ(settings.compression->averageBitRate, 7457502);
    EXPECT_DOUBLE_EQ(settings.compression->expectedSourceFrameRate, 30000.0 / 1001.0);
    EXPECT_EQ(settings.compression->maxKeyFrameIntervalDuration, 0.5);
    EXPECT_TRUE(settings.compression->allowFrameReordering);
    EXPECT_EQ(settings.compression->profileLevel, VideoProfileLevel::h264HighAutoLevel);
    EXPECT_EQ(settings.compression->entropyMode, H264EntropyMode::cabac);

    auto hevc = VideoSettings::fromWire(wireVideo("hevc"))->outputSettings();
    ASSERT_TRUE(hevc.compression);
    EXPECT_EQ(hevc.compression->maxKeyFrameIntervalDuration, 2.0);
    EXPECT_EQ(hevc.compression->profileLevel, VideoProfileLevel::hevcMainAutoLevel);
    EXPECT_FALSE(hevc.compression->entropyMode);

    // ProRes accepts a bit rate and key-frame interval, but its output settings have no
    // compression block to carry them. A frame holds four bytes per pixel, 1920 * 1080 * 4 =
    // 8294400.
    auto prores = wireVideo("prores422");
    prores.bitrate = 50e6;
    prores.keyFrameIntervalSeconds = 1;
    auto proresSettings = VideoSettings::fromWire(prores);
    ASSERT_TRUE(proresSettings);
    EXPECT_FALSE(proresSettings->outputSettings().compression);
    EXPECT_EQ(proresSettings->frameByteCount(), 1920 * 1080 * 4);
}

TEST(AudioTrackSettingsTest, BitRatesAndMessages) {
    auto audio = [](std::string input, std::string codec, std::optional<double> bitrate) {
        return AudioTrackSettings::fromWire(
            WireEncodeStart::Audio{std::move(input), std::move(codec), bitrate});
    };
    // Fractions are rounded before the range check, as for video: 7999.6 is accepted as 8000 and
    // 1000000.6 is refused as 1000001. The rate is kept for pcm too.
    EXPECT_EQ(audio("/a.wav", "aac", std::nullopt)->bitrate, 192000);
    EXPECT_EQ(audio("/a.wav", "aac", 320000)->bitrate, 320000);
    EXPECT_EQ(audio("/a.wav", "pcm", 7999.6)->bitrate, 8000);
    EXPECT_EQ(audio("/x/../a.wav", "aac", std::nullopt)->input, "/a.wav");
    EXPECT_EQ(messageOf(audio("/a.wav", "aac", 7999.4)),
              "audio.bitrate must be between 8000 and 1000000 (got 7999).");
    EXPECT_EQ(messageOf(audio("/a.wav", "aac", 1000000.6)),
              "audio.bitrate must be between 8000 and 1000000 (got 1000001).");
    EXPECT_EQ(messageOf(audio("/a.wav", "aac", -3)), "audio.bitrate must be a number above 0.");
    EXPECT_EQ(messageOf(audio("a.wav", "aac", std::nullopt)), "audio.input must be an absolute path.");
    EXPECT_EQ(messageOf(audio("/", "aac", std::nullopt)),
              "audio.input must name a file, not the root folder.");
    EXPECT_EQ(messageOf(audio("/a.wav", "mp3", std::nullopt)),
              "audio.codec \"mp3\" is not one of \"aac\", \"pcm\".");
}

TEST(EncodeSettingsTest, ContainerCodecAndOrderMessages) {
    struct Case {
        WireEncodeStart wire;
        const char* message;
    };
    auto withOutput = [](WireEncodeStart wire, std::string output) {
        wire.output = std::move(output);
        return wire;
    };
    // The rules between container and codec run only after video and audio have passed alone. With
    // prores422 and pcm both unfit for mp4, the video is reported first. The two sound.wav rows
    // match the builder's audio input once dot segments are removed; the test creates no such
    // file, so the paths themselves have to compare equal.
    const Case cases[] = {
        {wireStart("mp4", wireVideo("prores4444")), "prores4444 needs container \"mov\"."},
        {wireStart("mp4", wireVideo("prores422hq")), "prores422hq needs container \"mov\"."},
        {wireStart("mov", wireVideo("prores4444", 1001, 1080)), ""},
        {wireStart("mp4", wireVideo("h264"), "pcm"), "PCM audio needs container \"mov\"."},
        {wireStart("mp4", wireVideo("h264"), "aac"), ""},
        {wireStart("mp4", wireVideo("hevc"), "aac"), ""},
        {wireStart("mov", wireVideo("h264"), "pcm"), ""},
        {wireStart("mp4", wireVideo("prores422"), "pcm"), "prores422 needs container \"mov\"."},
        {wireStart("MP4", wireVideo("h264")), "container \"MP4\" is not one of \"mp4\", \"mov\"."},
        {withOutput(wireStart("mp4", wireVideo("h264")), "movie.mp4"), "output must be an absolute path."},
        {withOutput(wireStart("mp4", wireVideo("h264")), "/"),
         "output must name a file, not the root folder."},
        // The output is checked before the container, the container before the video.
        {withOutput(wireStart("avi", wireVideo("av1")), "rel"), "output must be an absolute path."},
        {wireStart("avi", wireVideo("av1")), "container \"avi\" is not one of \"mp4\", \"mov\"."},
        // Video before audio, and the audio's own checks before the container rules.
        {wireStart("mp4", wireVideo("av1"), "mp3"),
         "video.codec \"av1\" is not one of \"h264\", \"hevc\", \"prores422\", \"prores422hq\", "
         "\"prores4444\"."},
        {wireStart("mp4", wireVideo("prores422"), "mp3"),
         "audio.codec \"mp3\" is not one of \"aac\", \"pcm\"."},
        {withOutput(wireStart("mov", wireVideo("h264"), "aac"), "/tmp/in/./sound.wav"),
         "output must not be the audio input file."},
        {withOutput(wireStart("mov", wireVideo("h264"), "aac"), "/tmp/in/x/../sound.wav"),
         "output must not be the audio input file."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf(EncodeSettings::fromWire(c.wire)), c.message)
            << c.wire.output << " " << c.wire.container;
    }

    // Normalising collapses the double slash and the x/.. pair. The .mov name passes under
    // container mp4, so the extension is not held against the container.
    auto settings =
        EncodeSettings::fromWire(withOutput(wireStart("mp4", wireVideo("h264")), "/tmp//x/../movie.mov"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->output, "/tmp/movie.mov");
    EXPECT_EQ(settings->container, Container::mp4);
    EXPECT_FALSE(settings->audio);
}

TEST(EncodeSettingsTest, OutputThatIsALinkToTheAudioInputIsRefused) {
    testsupport::TempDir dir;
    auto input = dir.file("sound.wav");
    // The file must exist before the links are made, since a hard link needs a real target; the
    // temporary stream closes at the end of this statement.
    std::ofstream(input) << "RIFF";
    ASSERT_EQ(::symlink(input.c_str(), dir.file("symbolic.mov").c_str()), 0);
    ASSERT_EQ(::link(input.c_str(), dir.file("hard.mov").c_str()), 0);
    std::filesystem::create_directory_symlink(dir.path(), dir.file("alias"));

    struct Case {
        std::filesystem::path output;
        const char* message;
    };
    // Each link defeats a plain text comparison of paths. The symbolic link and the alias folder
    // can be resolved to the real path, but the hard link is a second true name, so only the
    // file's identity shows the match. other.mov is never created, and a missing output is
    // accepted.
    const Case cases[] = {
        {dir.file("symbolic.mov"), "output must not be the audio input file."},
        {dir.file("hard.mov"), "output must not be the audio input file."},
        {dir.file("alias") / "sound.wav", "output must not be the audio input file."},
        {dir.file("other.mov"), ""},
    };
    for (const auto& c : cases) {
        auto wire = wireStart("mov", wireVideo("h264"), "aac");
        wire.output = c.output.string();
        wire.audio->input = input.string();
        EXPECT_EQ(messageOf(EncodeSettings::fromWire(wire)), c.message) << c.output;
        // The same rule read the other way round: the input named through the link.
        std::swap(wire.output, wire.audio->input);
        // After the swap other.mov would be the audio input, a file that does not exist, so that
        // row is left out.
        if (c.output != dir.file("other.mov")) {
            EXPECT_EQ(messageOf(EncodeSettings::fromWire(wire)), c.message) << c.output;
        }
    }
}

}  // namespace
}  // namespace kiv::exporter
