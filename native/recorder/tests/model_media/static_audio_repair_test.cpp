// Static sound repair on generated segments and side copies: the decisions in the log, the pieces
// of the copies that replace the segment's sound, and the joined movie that plays them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/log.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/recorder/audio/static_audio_repair.hpp"
#include "kiv/testsupport/testsupport.hpp"

#include "../support/log_capture.hpp"
#include "../support/test_sounds.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using testsupport::runFfmpeg;
using testsupport::TempDir;
using Track = SegmentMerger::AudioOverride::Track;

// Counts in sample frames at 48 kHz, the rate of the generated sounds, so the expected ranges
// below are exact: 19200 frames are 0.4 s.
MediaTime at48k(int64_t frames) {
    return MediaTime::make(frames, 48000);
}

// Takes place() alone, with no file opened: the path is only carried into the result. What lies
// before the segment's start is skipped in the copy, what runs past its end is cut, and the rest
// is given a start within the segment.
TEST(StaticAudioRepairPlace, CopiesAreSkippedAtTheStartAndCutAtTheSegmentsEnd) {
    const fs::path copy = "screen-0.capture-microphone.m4a";
    const MediaTimeRange fourSeconds{at48k(0), at48k(4 * 48000)};
    const MediaTime sixSeconds = at48k(6 * 48000);
    struct Case {
        const char* name;
        MediaTimeRange track;
        // Seconds from the segment's start to the first sound of the track, not to the file's
        // zero. In the late-starting case the track begins at frame 4800 and sits at -0.5 s, so
        // 24000 frames are skipped from there and reading starts at frame 28800.
        double position;
        // Empty when nothing is left to play. Both edges are exclusive: a track placed at exactly
        // 6.0 s, and a four-second one at exactly -4.0 s, give no track rather than one of zero
        // length.
        std::optional<Track> expected;
    };
    // Worked example for the long track: ten seconds placed at 1.0 s in a six-second segment leave
    // room for five, so the range is cut to 5 * 48000 frames and starts at frame 48000.
    const std::vector<Case> cases{
        {"begins before the file", fourSeconds, -0.4,
         Track{copy, 0, MediaTimeRange{at48k(19200), at48k(4 * 48000 - 19200)}, at48k(0)}},
        {"begins inside the file", fourSeconds, 2.0, Track{copy, 0, MediaTimeRange{at48k(0), at48k(4 * 48000)}, at48k(96000)}},
        {"longer than the segment", {at48k(0), at48k(10 * 48000)}, 1.0,
         Track{copy, 0, MediaTimeRange{at48k(0), at48k(5 * 48000)}, at48k(48000)}},
        {"track starting late in its file", {at48k(4800), at48k(48000)}, -0.5,
         Track{copy, 0, MediaTimeRange{at48k(4800 + 24000), at48k(24000)}, at48k(0)}},
        {"after the segment's end", fourSeconds, 6.0, std::nullopt},
        {"over before the file starts", fourSeconds, -4.0, std::nullopt},
        {"not a number", fourSeconds, std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StaticAudioRepair::place(copy, c.track, c.position, sixSeconds), c.expected) << c.name;
}

using test_sounds::kSpeech;
using test_sounds::kStatic;

// Makes a segment with a test picture and, unless the expression is empty, stereo sound. An empty
// expression gives a movie with no sound track at all, which differs from a track of silence.
fs::path makeRepairSegment(const fs::path& path, double seconds, const std::string& sound) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=" + length};
    if (!sound.empty())
        args.insert(args.end(), {"-f", "lavfi", "-i", "aevalsrc=" + sound + "|" + sound + ":s=48000:d=" + length,
                                 "-map", "0", "-map", "1", "-c:a", "aac", "-b:a", "192k"});
    // Encoder options have to follow the last input, because ffmpeg applies an option to the next
    // file named after it.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bf", "0"});
    return runFfmpeg(args, path);
}

// A single expression makes the copy mono, unlike the stereo segments. The expression "0" gives a
// real track that holds only silence.
fs::path makeCopy(const fs::path& path, double seconds, const std::string& sound) {
    return runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + sound + ":s=48000:d=" + std::to_string(seconds), "-c:a",
                      "aac", "-b:a", "128k"},
                     path);
}

// The files are encoded once and shared by all the tests below, so no test may change them. Tests
// that need another file add it to the same directory under a name of its own.
class StaticAudioRepairTake : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        staticSegment_ = makeRepairSegment(dir_->file("screen-0.mov"), 6, kStatic);
        cleanSegment_ = makeRepairSegment(dir_->file("screen-1.mov"), 6, kSpeech);
        silentSegment_ = makeRepairSegment(dir_->file("screen-2.mov"), 6, "");
        clean_ = makeCopy(dir_->file("clean.m4a"), 6, kSpeech);
        staticCopy_ = makeCopy(dir_->file("static.m4a"), 6, kStatic);
        silent_ = makeCopy(dir_->file("silent.m4a"), 6, "0");
        corrupt_ = dir_->file("corrupt.m4a");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a test opens the file.
        std::ofstream(corrupt_) << "not a sound file at all";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path staticSegment_, cleanSegment_, silentSegment_, clean_, staticCopy_, silent_, corrupt_;
};

// Searching backwards from position 0 can match only at the very start, so a text shorter than the
// prefix is simply false. It serves for log lines whose ending is not fixed.
bool startsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// Each case ends with no override, so the log line is what tells the reasons apart. Clean sound
// and a missing sound track share one line, since neither leaves anything to repair.
TEST_F(StaticAudioRepairTake, KeepsTheSegmentsSoundUnlessACleanCopyCanReplaceIt) {
    using Copy = AudioCopies::Copy;
    using HostCopy = AudioCopies::HostCopy;
    AudioCopies staticAndSilent;
    staticAndSilent.microphone = Copy{staticCopy_, 50};
    staticAndSilent.captureMicrophone = HostCopy{silent_, 100, false};

    struct Case {
        const char* name;
        fs::path segment;
        std::optional<AudioCopies> copies;
        // Empty does not mean a silent log: it stands for one line whose beginning alone is
        // checked, because the reason after it comes from the failed read.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"clean sound", cleanSegment_, staticAndSilent, {"Segment 0 recorded sound is clean"}},
        {"no sound track", silentSegment_, staticAndSilent, {"Segment 0 recorded sound is clean"}},
        {"static, no copies", staticSegment_, std::nullopt,
         {"Segment 0 recorded static, and its microphone copy is missing; the listening session's copy is missing: "
          "nothing clean to rebuild it from"}},
        {"static copy, silent listening copy", staticSegment_, staticAndSilent,
         {"Segment 0 recorded static, and its microphone copy is static too; the listening session's copy is "
          "silent: nothing clean to rebuild it from"}},
        {"unreadable segment", dir_->file("missing.mov"), staticAndSilent, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened afresh for each case and before the call, so that the exact comparison sees only
        // the lines of this case.
        LogCapture log;
        EXPECT_EQ(StaticAudioRepair::override(c.segment, c.copies, {50, 100}, 0), std::nullopt);
        if (c.lines.empty()) {
            ASSERT_EQ(log.lines().size(), 1U);
            EXPECT_TRUE(startsWith(log.lines()[0], "Segment 0 sound could not be read: ")) << log.lines()[0];
        } else {
            EXPECT_EQ(log.lines(), c.lines);
        }
    }

    // A sound track that exists but cannot be decoded is not taken for clean sound.
    const media::ScopedAudioReadFaults faults({.decoderUnavailable = true});
    LogCapture log;
    // Same segment and copies as the static case in the table, so the different outcome comes from
    // the decoder fault alone. The fault is declared after the loop to keep it out of the table's
    // cases.
    EXPECT_EQ(StaticAudioRepair::override(staticSegment_, staticAndSilent, {50, 100}, 0), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Segment 0 sound could not be read: The sound track of "
                                                    "screen-0.mov cannot be decoded."});
}

// The copy is silent for 11 s and then has 2 s of speech, while the segment lasts 6 s. Passing as
// clean is not enough: without a place in the segment the copy cannot be used, and the static
// stays.
TEST_F(StaticAudioRepairTake, MicrophoneCopyThatNothingPlaces) {
    // Clean, but its sound begins too late to be found and no first-picture time gives a clock.
    const auto late = makeCopy(dir_->file("late.m4a"), 13, "if(gte(t\\,11)\\," + kSpeech + "\\,0)");
    AudioCopies copies;
    copies.microphone = AudioCopies::Copy{late, 50};
    LogCapture log;
    // The empty braces leave both first-picture times unknown. The copy's own time of 50 then has
    // nothing to be measured against, as a position is the difference of two times on one clock.
    EXPECT_EQ(StaticAudioRepair::override(staticSegment_, copies, {}, 0), std::nullopt);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Segment 0 recorded static; ScreenCaptureKit's microphone copy is clean, the listening session's is "
                  "missing",
                  "Segment 0 microphone copy could not be placed: nothing tells where it begins"}));
}

// A microphone copy that is itself static can still tell where the file begins, and that start is
// then carried over to the host clock to place the clean listening copy.
TEST_F(StaticAudioRepairTake, ListeningCopyFollowsTheMatchedMicrophoneCopy) {
    // The screen stream's copy holds the segment's own static from 0.3 s on: it matches the file.
    const auto cut = runFfmpeg({"-ss", "0.3", "-i", staticSegment_.string(), "-vn", "-c:a", "aac", "-b:a", "192k"},
                               dir_->file("cut.m4a"));
    AudioCopies copies;
    copies.microphone = AudioCopies::Copy{cut, 50.3};
    // The cut begins 0.3 s into the segment and at 50.3 on the stream clock, so the file starts at
    // 50.0, which is 60.0 on the host clock. The listening copy from 60.5 therefore belongs at 0.5
    // s.
    copies.streamToHost = 10;
    copies.captureMicrophone = AudioCopies::HostCopy{clean_, 60.5, true};
    LogCapture log;
    // The first picture at 60.1 would put the copy at 0.4 s instead. The two answers differ on
    // purpose, so the result shows that the match wins over the picture.
    const auto answer = StaticAudioRepair::override(staticSegment_, copies, {std::nullopt, 60.1}, 0);
    ASSERT_TRUE(answer.has_value());
    // The static microphone copy serves for the match only and adds no track.
    ASSERT_EQ(answer->tracks.size(), 1U);
    EXPECT_EQ(answer->tracks[0].file, clean_);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3U);
    // The line is checked in two fixed parts around the number, because matching sound gives an
    // estimate: the position may be off by 5 ms, the wording may not.
    const std::string start = "Segment 0 listening session's copy placed at ";
    const std::string rest = " s by the host clock, the file's start found by matching its sound (the first picture "
                             "said 0.400 s); it ends early, where the session was opened afresh";
    ASSERT_TRUE(startsWith(lines[1], start)) << lines[1];
    // Guards the subtraction below from wrapping round and makes sure something stands between the
    // two parts. std::stod then reads the number and stops at the text after it.
    ASSERT_GT(lines[1].size(), start.size() + rest.size());
    EXPECT_EQ(lines[1].substr(lines[1].size() - rest.size()), rest) << lines[1];
    EXPECT_NEAR(std::stod(lines[1].substr(start.size())), 0.5, 0.005) << lines[1];

    // Without a first-picture time the line says so.
    copies.captureMicrophone->endedEarly = false;
    LogCapture unknown;
    // Both picture times are missing, yet the copy is still placed, since the match needs neither
    // of them. The missing estimate is printed as nan.
    ASSERT_TRUE(StaticAudioRepair::override(staticSegment_, copies, {}, 0).has_value());
    const auto unknownLines = unknown.lines();
    ASSERT_EQ(unknownLines.size(), 3U);
    const std::string said = "matching its sound (the first picture said nan s)";
    const auto& line = unknownLines[1];
    ASSERT_GT(line.size(), said.size());
    EXPECT_EQ(line.substr(line.size() - said.size()), said) << line;
}

// Both microphone copies are clean here, and ScreenCaptureKit's is the one chosen. The Mac's own
// sound is an extra: a bad copy of it costs its track but never the repair.
TEST_F(StaticAudioRepairTake, RebuildsFromTheCleanCopyAndTheUsableSystemSound) {
    using Copy = AudioCopies::Copy;
    using HostCopy = AudioCopies::HostCopy;
    // Stream clock first, host clock second. The microphone copy from 50.25 thus lies at 50.25 -
    // 50 = 0.250 s.
    const StaticAudioRepair::FirstPicture picture{50, 100};
    struct Case {
        const char* name;
        std::optional<fs::path> system;
        // Counts the microphone's track too. A silent system copy still makes 2, whereas a silent
        // microphone copy is refused as a replacement in the earlier test.
        size_t tracks;
        std::string systemLine;  // empty when the system copy is used
    };
    const std::vector<Case> cases{
        {"clean system sound", clean_, 2, ""},
        {"silent system sound", silent_, 2, ""},
        {"static system sound", staticCopy_, 1, "Segment 0 copy of the Mac's own sound is static; it is left out"},
        {"corrupt system sound", corrupt_, 1, "Segment 0 copy of the Mac's own sound could not be placed: "},
        {"no system sound", std::nullopt, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioCopies copies;
        copies.microphone = Copy{clean_, 50.25};
        copies.captureMicrophone = HostCopy{clean_, 100.25, false};
        if (c.system) copies.system = Copy{*c.system, 50.5};
        LogCapture log;
        const auto answer = StaticAudioRepair::override(staticSegment_, copies, picture, 0);
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines[0], "Segment 0 recorded static; ScreenCaptureKit's microphone copy is clean, the listening "
                            "session's is clean");
        // The copy's sound matches nothing in the static, so the stream clock places it.
        EXPECT_EQ(lines[1], "Segment 0 microphone copy placed at 0.250 s by the stream clock (stream clock said 0.250 s)");
        if (!c.systemLine.empty()) {
            ASSERT_EQ(lines.size(), 4U);
            EXPECT_TRUE(startsWith(lines[2], c.systemLine)) << lines[2];
        }
        // Taken from the end because the number of lines before it varies: a system copy that is
        // left out adds one of its own.
        EXPECT_EQ(lines.back(), "Segment 0 recorded static; rebuilding its sound from ScreenCaptureKit's microphone "
                                "copy, " + std::to_string(c.tracks) + " tracks in all");
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->tracks.size(), c.tracks);
        // In the silent case the two tracks come from different files, so this also shows that the
        // microphone's track is first.
        EXPECT_EQ(answer->tracks[0].file, clean_);
        // The copies are mono, but the rebuilt sound has two channels, as the segment's own sound
        // does.
        EXPECT_EQ(answer->channels, 2);
        EXPECT_EQ(answer->duplicateChannel, std::nullopt);
    }
}

// streamToHost is not set here, so the microphone copy offers no way to the host clock and the
// first picture has to place the listening copy.
TEST_F(StaticAudioRepairTake, ListeningCopyPlacedByTheHostClock) {
    using Copy = AudioCopies::Copy;
    using HostCopy = AudioCopies::HostCopy;
    struct Case {
        const char* name;
        double hostStart;
        bool used;
        std::vector<std::string> tail;  // the lines after the placement line
    };
    // The picture is at 100, giving positions of 0.5, 3.2 and 7 s. A start of 3.2 s is logged as
    // implausible but still used; 7 s lies beyond the six-second segment, so nothing of the copy
    // remains.
    const std::vector<Case> cases{
        {"near the start", 100.5, true,
         {"Segment 0 recorded static; rebuilding its sound from the listening session's copy, 1 tracks in all"}},
        {"further than it can have begun", 103.2, true,
         {"Segment 0 listening session's copy is placed 3.200 s from the file's start, further than it can have begun",
          "Segment 0 recorded static; rebuilding its sound from the listening session's copy, 1 tracks in all"}},
        {"after the segment's end", 107, false,
         {"Segment 0 listening session's copy is placed 7.000 s from the file's start, further than it can have begun",
          "Segment 0 copies fall outside the recording; its static is kept"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioCopies copies;
        copies.microphone = Copy{staticCopy_, 50};
        copies.captureMicrophone = HostCopy{clean_, c.hostStart, false};
        LogCapture log;
        // Only the first picture's host time tells where the file starts on the host clock.
        const auto answer = StaticAudioRepair::override(staticSegment_, copies, {std::nullopt, 100}, 0);
        const auto lines = log.lines();
        // Two lines come first in every case, the verdict on the copies and the placement. The
        // exact count also makes the iterator range below valid.
        ASSERT_EQ(lines.size(), 2 + c.tail.size());
        char placed[200];
        // Both numbers are the same because the placement and the estimate both come from the
        // first picture.
        std::snprintf(placed, sizeof placed,
                      "Segment 0 listening session's copy placed at %.3f s by the host clock, the file's start found "
                      "by the first picture (the first picture said %.3f s)",
                      c.hostStart - 100, c.hostStart - 100);
        EXPECT_EQ(lines[1], placed);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.tail);
        EXPECT_EQ(answer.has_value(), c.used);
    }
}

TEST_F(StaticAudioRepairTake, JoinedMovieCarriesTheCopyAtItsPlace) {
    // The copy began 0.5 s into the segment: the joined sound is silent before it and the copy after.
    AudioCopies copies;
    // 100.5 - 100 puts the copy 0.5 s into the segment, which is frame 24000 of the joined sound.
    copies.captureMicrophone = AudioCopies::HostCopy{clean_, 100.5, false};
    const auto answer = StaticAudioRepair::override(staticSegment_, copies, {std::nullopt, 100}, 0);
    ASSERT_TRUE(answer.has_value());
    const auto joined = dir_->file("screen.mov");
    ASSERT_TRUE(SegmentMerger::merge({staticSegment_}, joined, std::nullopt, {answer}).ok());

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value, which a
    // lambda that returns samples does not allow.
    auto read = [](const fs::path& file) {
        auto reader = media::AudioMixReader::open(file);
        EXPECT_TRUE(reader.ok() && *reader);
        auto block = (*reader)->readAll();
        EXPECT_TRUE(block.ok());
        std::vector<float> left;
        // Samples are interleaved in pairs, for the mono copy as well, so every second one is the
        // left channel and an index in the result is a frame number.
        for (size_t i = 0; i < block->samples.size(); i += 2) left.push_back(block->samples[i]);
        return left;
    };
    const auto movie = read(joined);
    const auto copy = read(clean_);
    // Keeps the search within bounds: the highest movie index it reads is 95999 + 24480 = 120479,
    // well below 264000.
    ASSERT_GT(movie.size(), size_t(5.5 * 48000));
    // Cross-correlate a second of the copy against the movie around the expected offset.
    const int expected = 24000;
    int best = 0;
    // If no lag scores above this, best stays 0 and the final check fails.
    double bestScore = -1;
    // Searches 10 ms to either side, wider than the 2 ms allowed, so that a copy misplaced by 5
    // ms, say, is found at its real lag and reported.
    for (int lag = expected - 480; lag <= expected + 480; ++lag) {
        double score = 0;
        // Uses the copy's second from 1 s to 2 s, expected in the movie from 1.5 s to 2.5 s. The
        // sum is largest where the two waveforms line up.
        for (int i = 48000; i < 96000; ++i) score += double(movie[size_t(i + lag)]) * copy[size_t(i)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    EXPECT_LE(std::abs(best - expected), 96) << best;  // within 2 ms
}

}  // namespace
}  // namespace kiv::recorder
