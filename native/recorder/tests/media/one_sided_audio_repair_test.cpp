// One-sided screen sound found in generated segment movies, and centred by the merger.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/log.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/recorder/Audio/one_sided_audio_repair.hpp"
#include "kiv/recorder/Audio/segment_merger.hpp"
#include "kiv/testsupport/testsupport.hpp"

#include "../support/log_capture.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using testsupport::runFfmpeg;
using testsupport::TempDir;

// A sine of -40 dBFS RMS.
const std::string kQuiet = "0.0141421*sin(2*PI*440*t)";

// A segment movie with small pictures and, when `sound` names channel expressions, one 16-bit PCM
// sound track (digital silence stays exactly zero).
fs::path makeSegment(const fs::path& path, double seconds, const std::string& sound) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=" + length};
    // The sound is a second lavfi input, so both inputs are mapped by hand to get picture and
    // sound into the movie. With an empty `sound` there is one input, and ffmpeg picks its picture
    // stream without a map.
    if (!sound.empty())
        args.insert(args.end(), {"-f", "lavfi", "-i", "aevalsrc=" + sound + ":s=48000:d=" + length, "-map", "0",
                                 "-map", "1", "-c:a", "pcm_s16le"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return runFfmpeg(args, path);
}

TEST(OneSidedAudioRepair, CentresOnlyTheSegmentsThatPlayFromOneSide) {
    TempDir dir;
    struct Case {
        const char* name;
        double seconds;
        std::string sound;
        // The live channel, 0 for left and 1 for right. With nullopt the test wants no override,
        // and `lines` is empty in those cases.
        std::optional<int> channel;
        std::vector<std::string> lines;
    };
    // Commas inside between() are escaped because a bare comma would end the filter in an lavfi
    // graph. The bursts peak at 0.5, about -9 dB RMS, so a burst that is measured lifts the right
    // side far above the quiet left one and no override may come.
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
        // Made after the movie, so that it captures what override logs and nothing from the setup.
        LogCapture log;
        const auto answer = OneSidedAudioRepair::override(segment, 0);
        EXPECT_EQ(log.lines("microphone"), c.lines);
        if (!c.channel) {
            EXPECT_FALSE(answer.has_value());
            continue;
        }
        ASSERT_TRUE(answer.has_value());
        // The override points back at the segment itself and ends with the live channel: 0 for
        // "left only", 1 for "right only".
        const SegmentMerger::AudioOverride expected{{{segment, 0, std::nullopt, foundation::MediaTime::zero()}},
                                                    2, c.channel};
        EXPECT_EQ(*answer, expected);
    }
    // A file that cannot be opened gives no override, the same answer as a segment that needs
    // none.
    EXPECT_FALSE(OneSidedAudioRepair::override(dir.file("missing.mov"), 0).has_value());
}

TEST(OneSidedAudioRepair, JoinedSegmentPlaysTheLiveSideOnBoth) {
    TempDir dir;
    const auto segment = makeSegment(dir.file("screen-0.mov"), 1, kQuiet + "|0");
    const auto centred = OneSidedAudioRepair::override(segment, 0);
    ASSERT_TRUE(centred.has_value());
    const auto joined = dir.file("screen.mov");
    ASSERT_TRUE(SegmentMerger::merge({segment}, joined, std::nullopt, {centred}).ok());

    auto reader = media::AudioMixReader::open(joined);
    ASSERT_TRUE(reader.ok() && *reader);
    const auto sound = (*reader)->readAll();
    ASSERT_TRUE(sound.ok());
    // The samples are interleaved left and right, so this asks for more than 40,000 stereo frames.
    // Without it the loop below would pass on an empty track.
    ASSERT_GT(sound->samples.size(), 2U * 40000U);
    double loudest = 0;
    for (size_t i = 0; i + 1 < sound->samples.size(); i += 2) {
        // A failure prints the frame number, i / 2, since i counts single samples.
        ASSERT_NEAR(sound->samples[i], sound->samples[i + 1], 1e-4) << i / 2;
        loudest = std::max(loudest, double(std::abs(sound->samples[i])));
    }
    // Two silent sides would also be equal. The source peaks at 0.0141, so 0.01 rules out silence
    // and also a mix of the live side with the silent one at half level, which would peak near
    // 0.0071.
    EXPECT_GT(loudest, 0.01);
}

}  // namespace
}  // namespace kiv::recorder
