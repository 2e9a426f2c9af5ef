// The end of a screen-and-camera take, step by step as the recorder runs it: the lengths, the camera
// leads measured and chosen, the sound repairs, the joins with the repaired sound and the camera
// slots, and the side copies removed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../support/test_sounds.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/camera_placement.hpp"
#include "kiv/recorder/audio/one_sided_audio_repair.hpp"
#include "kiv/recorder/audio/static_audio_repair.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using testsupport::runFfmpeg;
using testsupport::TempDir;

using test_sounds::kQuiet;
using test_sounds::kSpeech;
using test_sounds::kStatic;

// A camera segment is written in fragments of a second, as the camera session writes it.
fs::path makeMovie(const fs::path& path, double seconds, const std::string& sound, const std::string& codec,
                   bool fragmented = false) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=" + length};
    // An empty sound adds no second input, so the -map options must stay in this branch: "-map 1"
    // would fail without that input. In the expression, | separates the channels.
    if (!sound.empty())
        args.insert(args.end(), {"-f", "lavfi", "-i", "aevalsrc=" + sound + ":s=48000:d=" + length, "-map",
                                 "0", "-map", "1", "-c:a", codec});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0"});
    // The fragment duration is in microseconds, so 1000000 is one second.
    if (fragmented)
        args.insert(args.end(), {"-movflags", "+empty_moov+delay_moov", "-frag_duration", "1000000"});
    return runFfmpeg(args, path);
}

// Decodes the whole file to interleaved samples, so frame i of a stereo file is at 2 * i and 2 * i
// + 1. Failures are recorded with EXPECT, as ASSERT can't be used in a function that returns a
// value, and the result is then empty.
std::vector<float> readSound(const fs::path& file) {
    auto reader = media::AudioMixReader::open(file);
    EXPECT_TRUE(reader.ok() && *reader) << file << (reader.ok() ? "" : reader.error().message);
    if (!reader.ok() || !*reader) return {};
    auto block = (*reader)->readAll();
    EXPECT_TRUE(block.ok());
    return block.ok() ? block->samples : std::vector<float>{};
}

TEST(TakeAssembly, StaticAndOneSidedSegmentsWithACamera) {
    TempDir take;
    const std::vector<fs::path> screens{
        makeMovie(take.file("screen-0.mov"), 6, kStatic + "|" + kStatic, "aac"),
        makeMovie(take.file("screen-1.mov"), 4, kQuiet + "|0", "pcm_s16le")};
    const std::vector<fs::path> cameras{makeMovie(take.file("camera-0.mov"), 6, "", "", true),
                                        makeMovie(take.file("camera-1.mov"), 4, "", "", true)};
    const auto speech =
        runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + kSpeech + ":s=48000:d=6", "-c:a", "aac"},
                  take.file("screen-0.microphone.m4a"));
    fs::copy_file(speech, take.file("screen-0.capture-microphone.m4a"));
    const auto clean = readSound(speech);

    // Segment 0 kept its side copies; its microphone copy began 0.25 s after the first picture.
    AudioCopies copies0;
    // Both clocks put the copies at the same place: 50.25 - 50 on the stream clock and 100.25 -
    // 100 on the host clock are both 0.25 s.
    copies0.microphone = AudioCopies::Copy{take.file("screen-0.microphone.m4a"), 50.25};
    copies0.streamToHost = 50;
    copies0.captureMicrophone =
        AudioCopies::HostCopy{take.file("screen-0.capture-microphone.m4a"), 100.25, false};
    const std::vector<std::optional<AudioCopies>> copies{copies0, std::nullopt};
    // Each entry holds the stream time, then the host time. Segment 1 has no stream time and no
    // copies, so its lead has to come from host times alone.
    const std::vector<StaticAudioRepair::FirstPicture> pictures{{50, 100}, {std::nullopt, 200}};
    const std::vector<double> cameraStarts{100.3, 200.1};
    std::vector<double> leads{0.28, 0.12};  // by start callbacks
    const double cameraDelay = 0.1;

    const auto lengths = SegmentMerger::lengths(screens);
    ASSERT_TRUE(lengths.ok());
    ASSERT_EQ(lengths->size(), 2U);

    for (size_t i = 0; i < screens.size(); ++i) {
        const auto measured = CameraAlignment::measuredLead(screens[i], cameras[i], cameraStarts[i],
                                                            copies[i], pictures[i], long(i));
        ASSERT_TRUE(measured.has_value()) << i;
        // The measured lead wins over the callback one: segment 0 gets 100.3 - 100 = 0.3, not
        // 0.28, and segment 1 gets 200.1 - 200 = 0.1, not 0.12. Taking off the delay leaves 0.2
        // and 0.
        leads[i] = CameraAlignment::chosen(long(i), leads[i], measured) - cameraDelay;
    }
    EXPECT_NEAR(leads[0], 0.3 - cameraDelay, 1e-6);
    EXPECT_NEAR(leads[1], 0.1 - cameraDelay, 1e-6);

    std::vector<std::optional<SegmentMerger::AudioOverride>> overrides;
    for (size_t i = 0; i < screens.size(); ++i) {
        auto repaired = StaticAudioRepair::override(screens[i], copies[i], pictures[i], long(i));
        // The one-sided repair is tried only when the static repair gives nothing. An empty result
        // is pushed too, so that overrides[i] stays the entry for screens[i].
        if (!repaired) repaired = OneSidedAudioRepair::override(screens[i], long(i));
        overrides.push_back(repaired);
    }
    ASSERT_TRUE(overrides[0].has_value());
    ASSERT_TRUE(overrides[1].has_value());
    EXPECT_EQ(overrides[1]->duplicateChannel, 0);

    const auto screen = take.file("screen.mov");
    ASSERT_TRUE(SegmentMerger::merge(screens, screen, std::nullopt, overrides).ok());

    const auto placement = CameraPlacement::place(cameras.size(), leads, *lengths);
    ASSERT_TRUE(placement.has_value());
    const auto camera = take.file("camera.mov");
    ASSERT_TRUE(SegmentMerger::merge(cameras, camera, placement->segmentSlots, {}).ok());

    // The copies may go only after the joins, as the repaired sound of segment 0 comes from a
    // copy.
    for (const auto& c : copies)
        if (c) c->remove();

    const auto joined = SegmentMerger::lengths({screen, camera});
    ASSERT_TRUE(joined.ok());
    const double screenSeconds = (*lengths)[0].seconds() + (*lengths)[1].seconds();
    EXPECT_NEAR((*joined)[0].seconds(), screenSeconds, 0.05);
    // The camera starts 0.2 s into the take, so its file lasts about 10 - 0.2 = 9.8 s.
    EXPECT_NEAR((*joined)[1].seconds(), screenSeconds - leads[0], 0.05);

    // The first segment plays the clean copy from 0.25 s on; the second its left side on both.
    const auto sound = readSound(screen);
    const size_t second = size_t(std::llround((*lengths)[0].seconds() * 48000));
    ASSERT_GT(sound.size() / 2, second + 3 * 48000);
    // 0.25 s at 48000 frames per second. The search covers 480 frames (10 ms) on either side, and
    // the best lag may miss by 96 frames (2 ms).
    const int expected = 12000;
    int best = 0;
    double bestScore = -1;
    for (int lag = expected - 480; lag <= expected + 480; ++lag) {
        double score = 0;
        // Correlates the left channels over one second of the copy; the score peaks where the two
        // line up. The lags are all positive, so the cast to size_t can't wrap.
        for (size_t i = 48000; i < 96000; ++i) score += double(sound[2 * (i + size_t(lag))]) * clean[2 * i];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    EXPECT_LE(std::abs(best - expected), 96) << best;
    double loudest = 0;
    // Starts 0.1 s after the join and stops 3 s into the 4 s segment, clear of both edges.
    for (size_t i = second + 4800; i < second + 3 * 48000; ++i) {
        ASSERT_NEAR(sound[2 * i], sound[2 * i + 1], 1e-3) << i;
        loudest = std::max(loudest, double(std::abs(sound[2 * i])));
    }
    // Two silent channels would match as well, so the segment must also be heard.
    EXPECT_GT(loudest, 0.01);

    EXPECT_FALSE(fs::exists(take.file("screen-0.microphone.m4a")));
    EXPECT_FALSE(fs::exists(take.file("screen-0.capture-microphone.m4a")));
}

}  // namespace
}  // namespace kiv::recorder
