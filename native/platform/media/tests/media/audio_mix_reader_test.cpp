// Sound read as PCM pieces: edit lists applied by the read, ranges cut to the frame, mixes summed,
// and the failures callers tell apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using testsupport::TempDir;
using namespace audiofixtures;

// Rounds to the nearest tick of 1/48000 s, so a value with no exact double, such as 0.2, still
// lands on a whole frame (9600). Negative values work too: -0.25 gives -12000 ticks, which the
// test of refused requests needs.
MediaTime seconds(double s) {
    return MediaTime::make(std::llround(s * 48000), 48000);
}

// Gives null both when opening fails and when it succeeds without finding a track. Either way the
// failure is recorded but the test runs on, so a caller must check the pointer before using it.
std::unique_ptr<AudioMixReader> openOrFail(const std::vector<AudioPiece>& pieces,
                                           const AudioMixOptions& options) {
    auto opened = AudioMixReader::open(pieces, options);
    if (!opened) {
        ADD_FAILURE() << opened.error().message;
        return nullptr;
    }
    if (!*opened) ADD_FAILURE() << "no track";
    return std::move(opened).value();
}

// Joins opening and reading for tests that compare whole blocks. On failure it returns an empty
// block, and maxDifference finds no difference in an empty read, so a caller has to check the
// sample count as well.
AudioMixReader::Block readAllOrFail(const std::vector<AudioPiece>& pieces,
                                    const AudioMixOptions& options = {}) {
    auto reader = openOrFail(pieces, options);
    if (!reader) return {};
    auto block = reader->readAll();
    if (!block) {
        ADD_FAILURE() << block.error().message;
        return {};
    }
    return *block;
}

// No range means the full track, placed at time zero. Tracks count from 0, so 1 asks for the
// second.
AudioPiece whole(const fs::path& file, int track = 0) {
    return AudioPiece{file, track, std::nullopt, MediaTime::zero()};
}

// The largest difference between a mono read and the stored media from frame `mediaFrame` on.
double maxDifference(const std::vector<float>& read, const std::vector<float>& media, size_t mediaFrame) {
    // Media that ends before the read does gives a difference no tolerance accepts, and the loop
    // below never indexes past its end.
    if (media.size() < mediaFrame + read.size()) return 1e9;
    double worst = 0;
    for (size_t i = 0; i < read.size(); ++i)
        worst = std::max(worst, double(std::abs(read[i] - media[mediaFrame + i])));
    return worst;
}

TEST(AudioMixReader, CodedSoundShowsNeitherPrimingNorPaddingAndARangeCutsToTheFrame) {
    TempDir dir;
    const fs::path file = makeSoundFile(dir.file("tone.m4a"), {toneSource(0.5, 1000, 1.0)}, {"-c:a", "aac"});
    AudioMixOptions mono;
    mono.channels = 1;
    const auto all = readAllOrFail({whole(file)}, mono);
    EXPECT_EQ(all.start, MediaTime::zero());
    EXPECT_EQ(all.samples.size(), 48000u);
    // The presentation starts after the encoder's 1024 frames of priming.
    const std::vector<float> media = decodeStoredMedia(file);
    // A lower bound only: AAC is coded in blocks of 1024 frames, and 49024 frames fill 47.875 of
    // them, so the stored media can run on into padding.
    EXPECT_GE(media.size(), 48000u + 1024u);
    EXPECT_LT(maxDifference(all.samples, media, 1024), 1e-6);

    AudioMixOptions ranged = mono;
    // The second value is a length, not an end: 0.25 s plus 0.5 s ends at 0.75 s, which gives the
    // 24000 samples expected below. Taken as an end, it would give 12000.
    ranged.range = MediaTimeRange{seconds(0.25), seconds(0.5)};
    const auto part = readAllOrFail({whole(file)}, ranged);
    EXPECT_EQ(part.start, seconds(0.25));
    EXPECT_EQ(part.samples.size(), 24000u);
    // The range starts at media frame 13024, which is not a multiple of 1024, so the read has to
    // cut inside a coded block to match.
    EXPECT_LT(maxDifference(part.samples, media, 1024 + 12000), 1e-6);
}

TEST(AudioMixReader, EditsPlaceTheMediaOnThePresentationTimelineWithoutFillingGaps) {
    TempDir dir;
    {
        SCOPED_TRACE("sound behind a 0.5 s empty edit");
        // Read buffer by buffer, because the time stamped on the first one shows where the sound
        // begins.
        auto reader = openOrFail({whole(makeEmptyEditSoundMovie(dir.file("late.mov")))}, {});
        ASSERT_TRUE(reader);
        auto first = reader->next();
        ASSERT_TRUE(first.ok()) << first.error().message;
        // Two separate answers: the result says whether the read worked, and the value inside it
        // is empty once the sound has ended.
        ASSERT_TRUE(*first);
        EXPECT_EQ((*first)->presentationTime, seconds(0.5));
        EXPECT_EQ((*first)->format, AudioStreamDescription::float32(48000, 2));
        int64_t frames = (*first)->frameCount;
        for (;;) {
            auto buffer = reader->next();
            ASSERT_TRUE(buffer.ok()) << buffer.error().message;
            if (!*buffer) break;
            frames += (*buffer)->frameCount;
        }
        // Just the 1 s of sound is counted. Had the empty edit been filled with silence, the total
        // would be 72000 and the first buffer would start at zero.
        EXPECT_EQ(frames, 48000);
    }
    {
        SCOPED_TRACE("an edit mapping media 0.5 s to 0");
        AudioMixOptions mono;
        mono.channels = 1;
        const fs::path file = makeLateMediaEditFile(dir.file("cut.m4a"), 1000);
        const auto block = readAllOrFail({whole(file)}, mono);
        EXPECT_EQ(block.start, MediaTime::zero());
        EXPECT_EQ(block.samples.size(), 48000u);
        // Presentation time zero shows media 0.5 s, so the comparison starts 24000 frames after
        // the 1024 frames of priming.
        EXPECT_LT(maxDifference(block.samples, decodeStoredMedia(file), 1024 + 24000), 1e-6);
    }
}

TEST(AudioMixReader, FragmentedMoviesReadWhole) {
    TempDir dir;
    // Written without an edit list, so the stored media plays from its first sample (priming
    // included) for as long as its samples last: the encoder's 1024 priming frames and the 1 s of
    // tone, without the last packet's padding.
    const fs::path file = makeSoundFile(dir.file("fragmented.mov"), {toneSource(0.5, 1000, 1.0)},
                                        {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"}, 1.0);
    AudioMixOptions mono;
    mono.channels = 1;
    const auto block = readAllOrFail({whole(file)}, mono);
    const std::vector<float> media = decodeStoredMedia(file);
    EXPECT_EQ(block.start, MediaTime::zero());
    EXPECT_EQ(block.samples.size(), 1024u + 48000u);
    EXPECT_LT(maxDifference(block.samples, media, 0), 1e-6);
}

TEST(AudioMixReader, PiecesPlayWhereTheyArePlacedAndMixBySum) {
    TempDir dir;
    const fs::path file = makeSoundFile(dir.file("two.mov"), {toneSource(0.5, 1000, 1.0), noiseSource(1.0)},
                                        {"-c:a", "pcm_s16le"});
    // The default options read two channels, so 1 s gives 48000 frames and 96000 samples.
    const auto first = readAllOrFail({whole(file, 0)});
    const auto second = readAllOrFail({whole(file, 1)});
    const auto mixed = readAllOrFail({whole(file, 0), whole(file, 1)});
    // These sizes are asserted, not just expected, since the loop below indexes all three blocks
    // by the length of the mix.
    ASSERT_EQ(first.samples.size(), 96000u);
    ASSERT_EQ(second.samples.size(), first.samples.size());
    ASSERT_EQ(mixed.samples.size(), first.samples.size());
    double worst = 0;
    for (size_t i = 0; i < mixed.samples.size(); ++i)
        worst = std::max(worst, double(std::abs(mixed.samples[i] - (first.samples[i] + second.samples[i]))));
    EXPECT_LT(worst, 1e-6);
    EXPECT_GT(std::abs(second.samples[1000]), 0.0f);  // the second track is not the first again

    // Two copies of [0.2 s, 0.3 s) of the tone, at 1 s and at 1.5 s: two stretches, nothing between.
    AudioMixOptions mono;
    mono.channels = 1;
    auto reader = openOrFail({AudioPiece{file, 0, MediaTimeRange{seconds(0.2), seconds(0.1)}, seconds(1.0)},
                              AudioPiece{file, 0, MediaTimeRange{seconds(0.2), seconds(0.1)}, seconds(1.5)}},
                             mono);
    ASSERT_TRUE(reader);
    // Each entry is a start time and a frame count.
    std::vector<std::pair<MediaTime, int64_t>> stretches;
    for (;;) {
        auto buffer = reader->next();
        ASSERT_TRUE(buffer.ok()) << buffer.error().message;
        if (!*buffer) break;
        // A buffer that starts exactly where the last stretch ends extends it; any other opens a
        // new one. The result therefore doesn't depend on how the reader divides its buffers: 1024
        // frames at 1 s followed by a buffer at frame 49024 is still one stretch.
        if (!stretches.empty() && stretches.back().first + seconds(double(stretches.back().second) / 48000) ==
                                      (*buffer)->presentationTime)
            stretches.back().second += (*buffer)->frameCount;
        else
            stretches.emplace_back((*buffer)->presentationTime, (*buffer)->frameCount);
    }
    // Each copy lasts 0.1 s, or 4800 frames. The first ends at 1.1 s, and the 0.4 s up to the
    // second must bring no buffers at all.
    const std::vector<std::pair<MediaTime, int64_t>> expected{{seconds(1.0), 4800}, {seconds(1.5), 4800}};
    EXPECT_EQ(stretches, expected);
}

TEST(AudioMixReader, ChannelsAreRemixedToTheCountAsked) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string source;
        // The count asked of the reader, not the count in the source.
        int channels;
    };
    const std::vector<Case> cases{
        {"mono.wav", toneSource(0.5, 1000, 1.0, 1), 2}, {"stereo.wav", toneSource(0.5, 1000, 1.0, 2), 1},
        {"six.wav", toneSource(0.5, 1000, 1.0, 6), 2},  {"one-sided.m4a", oneSidedSource(1.0), 1},
        {"silence.wav", silenceSource(1.0, 2), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> codec =
            c.name.ends_with(".m4a") ? std::vector<std::string>{"-c:a", "aac"} : std::vector<std::string>{};
        AudioMixOptions options;
        options.channels = c.channels;
        auto reader = openOrFail({whole(makeSoundFile(dir.file(c.name), {c.source}, codec))}, options);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->channels(), c.channels);
        auto block = reader->readAll();
        ASSERT_TRUE(block.ok()) << block.error().message;
        // Samples are counted over all channels: 96000 for two, 48000 for one.
        EXPECT_EQ(block->samples.size(), size_t(48000 * c.channels));
        const bool silent =
            std::all_of(block->samples.begin(), block->samples.end(), [](float v) { return v == 0; });
        // The name decides what is expected: a case starting with "silence" must stay exactly zero
        // through the remix, and any other must keep some sound. The one-sided source read as mono
        // would fail here if its sounding side were dropped.
        EXPECT_EQ(silent, c.name.starts_with("silence"));
    }
}

TEST(AudioMixReader, NoSoundTrackIsNoTrackNotAnError) {
    TempDir dir;
    const fs::path picture =
        testsupport::makeClip(dir.file("picture.mov"), testsupport::quickClip(64, 48, 0.5));
    const fs::path tone = makeSoundFile(dir.file("tone.wav"), {toneSource(0.5, 1000, 0.5)});
    // Three ways to have nothing to read: a file with pictures only, a second track asked of a
    // file with one, and no pieces at all.
    for (const auto& pieces : {std::vector<AudioPiece>{whole(picture)},
                               std::vector<AudioPiece>{whole(tone, 1)}, std::vector<AudioPiece>{}}) {
        auto opened = AudioMixReader::open(pieces);
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        // The open succeeds and holds a null reader. openOrFail would report that as a failure, so
        // this test opens directly.
        EXPECT_EQ(opened->get(), nullptr);
    }
}

TEST(AudioMixReader, RefusesRequestsThatMeanNothing) {
    TempDir dir;
    const fs::path tone = makeSoundFile(dir.file("tone.wav"), {toneSource(0.5, 1000, 0.5)});
    AudioMixOptions noChannels;
    noChannels.channels = 0;
    AudioMixOptions backwards;
    // The start is valid; the negative length is what makes the range meaningless.
    backwards.range = MediaTimeRange{seconds(0.5), seconds(-0.25)};
    AudioPiece nowhere = whole(tone);
    nowhere.at = MediaTime::invalid();
    // Messages are compared in full, so a change of wording breaks this test. The piece is named
    // by its file name, without the directory.
    const std::vector<std::tuple<std::vector<AudioPiece>, AudioMixOptions, std::string>> cases{
        {{whole(tone)}, noChannels, "A sound read needs 1 to 64 channels, not 0."},
        {{whole(tone)}, backwards, "The range of a sound read is not valid."},
        {{nowhere}, {}, "The placement of a piece of tone.wav is not valid."},
    };
    for (const auto& [pieces, options, message] : cases) {
        auto opened = AudioMixReader::open(pieces, options);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, message);
    }
}

TEST(AudioMixReader, FailuresAreErrorsNeverShortReads) {
    TempDir dir;
    // With faststart the movie's index lies ahead of the sound data, so the copy cut in half below
    // still opens and fails only while being read.
    const fs::path tone = makeSoundFile(dir.file("tone.m4a"), {toneSource(0.5, 1000, 2.0)},
                                        {"-c:a", "aac", "-movflags", "+faststart"});
    {
        SCOPED_TRACE("decoder unavailable");
        // Set before the open, because a missing decoder has to be reported there and not at the
        // first read. The fault object lives until the end of this block.
        const ScopedAudioReadFaults faults({.decoderUnavailable = true});
        auto opened = AudioMixReader::open(tone);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, "The sound track of tone.m4a cannot be decoded.");
    }
    {
        SCOPED_TRACE("failing after two buffers");
        const ScopedAudioReadFaults faults({.failAfterBuffers = 2});
        auto reader = openOrFail({whole(tone)}, {});
        ASSERT_TRUE(reader);
        for (int i = 0; i < 2; ++i) {
            auto buffer = reader->next();
            ASSERT_TRUE(buffer.ok() && *buffer);
        }
        // Asked twice, because the failure must stay: a second call may neither report the end of
        // the sound nor resume reading.
        for (int i = 0; i < 2; ++i) {
            auto buffer = reader->next();
            ASSERT_FALSE(buffer.ok());
            EXPECT_EQ(buffer.error().message,
                      "The sound track of tone.m4a could not be read: reading failed after 2 buffers.");
        }
    }
    {
        SCOPED_TRACE("a file cut short");
        fs::copy_file(tone, dir.file("cut.m4a"));
        // Only the copy is cut.
        truncateToHalf(dir.file("cut.m4a"));
        auto reader = openOrFail({whole(dir.file("cut.m4a"))}, {});
        ASSERT_TRUE(reader);
        auto block = reader->readAll();
        ASSERT_FALSE(block.ok()) << "read " << block->samples.size() << " samples";
        EXPECT_NE(block.error().message.find("cut.m4a"), std::string::npos) << block.error().message;
    }
    {
        SCOPED_TRACE("a missing file");
        // A missing file is an error at open, unlike a file without sound, which opens to a null
        // reader.
        auto opened = AudioMixReader::open(dir.file("missing.m4a"));
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().message.find("missing.m4a"), std::string::npos);
    }
}

}  // namespace
}  // namespace kiv::media
