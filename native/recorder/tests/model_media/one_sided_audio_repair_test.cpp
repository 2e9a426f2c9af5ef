// One-sided screen sound found in generated segment movies, and centred by the merger.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/log.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/recorder/audio/one_sided_audio_repair.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"
#include "kiv/testsupport/testsupport.hpp"

#include "../support/log_capture.hpp"
#include "../support/test_sounds.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using testsupport::runFfmpeg;
using testsupport::TempDir;

using test_sounds::kQuiet;

// A segment movie with small pictures and, when `sound` names channel expressions, one 16-bit PCM
// sound track (digital silence stays exactly zero); with `system`, a second such track after it, as
// the screen recorder writes the system sound beside the microphone.
fs::path makeSegment(const fs::path& path, double seconds, const std::string& sound,
                     const std::string& system = {}) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=" + length};
    std::vector<std::string> maps{"-map", "0"};
    for (const std::string& channels : {sound, system}) {
        if (channels.empty()) continue;
        args.insert(args.end(), {"-f", "lavfi", "-i", "aevalsrc=" + channels + ":s=48000:d=" + length});
        maps.insert(maps.end(), {"-map", std::to_string(maps.size() / 2)});
    }
    args.insert(args.end(), maps.begin(), maps.end());
    args.insert(args.end(),
                {"-c:a", "pcm_s16le", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return runFfmpeg(args, path);
}

// The sound of one track of a movie as interleaved stereo.
std::vector<float> stereoTrack(const fs::path& movie, int track) {
    media::AudioMixOptions options;
    options.channels = 2;
    auto reader =
        media::AudioMixReader::open({{movie, track, std::nullopt, foundation::MediaTime::zero()}}, options);
    EXPECT_TRUE(reader.ok() && *reader);
    if (!reader || !*reader) return {};
    auto sound = (*reader)->readAll();
    EXPECT_TRUE(sound.ok());
    return sound ? sound->samples : std::vector<float>{};
}

TEST(OneSidedAudioRepair, CentresOnlyTheSegmentsThatPlayFromOneSide) {
    TempDir dir;
    struct Case {
        const char* name;
        double seconds;
        std::string sound;
        std::optional<int> channel;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"left only", 1, kQuiet + "|0", 0,
         {"Segment 0 recorded one-sided audio (left only: L=-40.0 dB, R=-inf dB); centering to both channels"}},
        {"right only", 1, "0|" + kQuiet, 1,
         {"Segment 0 recorded one-sided audio (right only: L=-inf dB, R=-40.0 dB); centering to both channels"}},
        // A loud right burst between the measured stretches of a long segment goes unheard.
        {"burst between the stretches", 30, kQuiet + "|0.5*between(t\\,9\\,11)*sin(2*PI*440*t)", 0,
         {"Segment 0 recorded one-sided audio (left only: L=-40.0 dB, R=-inf dB); centering to both channels"}},
        {"burst inside a stretch", 30, kQuiet + "|0.5*between(t\\,14\\,15)*sin(2*PI*440*t)", std::nullopt, {}},
        {"both sides", 1, kQuiet + "|" + kQuiet, std::nullopt, {}},
        {"mono", 1, kQuiet, std::nullopt, {}},
        {"six channels", 1, "0|0|" + kQuiet + "|0|0|0", std::nullopt, {}},
        {"too short", 0.1, kQuiet + "|0", std::nullopt, {}},
        {"no sound", 1, "", std::nullopt, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segment = makeSegment(dir.file("screen-" + std::to_string(n++) + ".mov"), c.seconds, c.sound);
        LogCapture log;
        const auto answer = OneSidedAudioRepair::override(segment, 0);
        EXPECT_EQ(log.lines("microphone"), c.lines);
        if (!c.channel) {
            EXPECT_FALSE(answer.has_value());
            continue;
        }
        ASSERT_TRUE(answer.has_value());
        const SegmentMerger::AudioOverride expected{
            {{segment, 0, std::nullopt, foundation::MediaTime::zero()}}, 2, c.channel, true};
        EXPECT_EQ(*answer, expected);
    }
    EXPECT_FALSE(OneSidedAudioRepair::override(dir.file("missing.mov"), 0).has_value());
}

TEST(OneSidedAudioRepair, JoinedSegmentPlaysTheLiveSideOnBothAndKeepsTheSystemSound) {
    // The microphone on the left only; the system sound beside it, 1000 Hz on the left and 500 Hz
    // on the right.
    TempDir dir;
    const auto segment =
        makeSegment(dir.file("screen-0.mov"), 1, kQuiet + "|0", "0.3*sin(2*PI*1000*t)|0.3*sin(2*PI*500*t)");
    const auto centred = OneSidedAudioRepair::override(segment, 0);
    ASSERT_TRUE(centred.has_value());
    const auto joined = dir.file("screen.mov");
    ASSERT_TRUE(SegmentMerger::merge({segment}, joined, std::nullopt, {centred}).ok());

    const std::vector<float> microphone = stereoTrack(joined, 0);
    ASSERT_GT(microphone.size(), 2U * 40000U);
    double loudest = 0;
    for (size_t i = 0; i + 1 < microphone.size(); i += 2) {
        ASSERT_NEAR(microphone[i], microphone[i + 1], 1e-4) << i / 2;
        loudest = std::max(loudest, double(std::abs(microphone[i])));
    }
    EXPECT_GT(loudest, 0.01);

    // The system sound is the joined movie's second track, both of its sides as recorded.
    const std::vector<float> system = stereoTrack(joined, 1);
    ASSERT_GT(system.size(), 2U * 40000U);
    double left = 0, right = 0, apart = 0;
    for (size_t i = 0; i + 1 < system.size(); i += 2) {
        left = std::max(left, double(std::abs(system[i])));
        right = std::max(right, double(std::abs(system[i + 1])));
        apart = std::max(apart, double(std::abs(system[i] - system[i + 1])));
    }
    EXPECT_GT(left, 0.2);
    EXPECT_GT(right, 0.2);
    EXPECT_GT(apart, 0.1);
}

}  // namespace
}  // namespace kiv::recorder
