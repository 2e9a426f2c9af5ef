// The analysis of recorded sound on scripted buffers and given values: the reading loop's gap,
// overlap, span and stop rules, window levels and first sound, envelopes and their best lag, and the
// decision table of a copy's placement.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/infinity.hpp"
#include "../support/scripted_sound_source.hpp"
#include "kiv/recorder/audio/audio_match.hpp"
#include "kiv/recorder/audio/copy_placement.hpp"
#include "kiv/recorder/audio/pcm_reader.hpp"
#include "kiv/recorder/audio/static_signature.hpp"

namespace kiv::recorder {
namespace {

using doubles::ScriptedSoundSource;

using test_values::kInf;

// What a consumer saw: each chunk's frame count and its first left sample.
struct Chunk {
    size_t frames;
    // The expected values rely on scripted left samples rising by one per frame, so this one value
    // shows where a chunk was cut: 5101 is frame 100 of a buffer that begins at 5001. In the
    // tables below a 0 marks filled silence.
    float first;
    bool operator==(const Chunk&) const = default;
};

// Chunks and status are kept side by side because a read that fails part way still has chunks to
// check.
struct Recording {
    std::vector<Chunk> chunks;
    foundation::Status status;
};

// Reads `source` for a span of `total` frames and notes each chunk as it arrives. The callback
// returns false once `stopAfter` chunks are in, which asks the loop to stop; the default of -1
// lets it run to its own end. Samples are interleaved stereo, hence the division by 2 to get
// frames.
Recording readAll(ScriptedSoundSource& source, int64_t total, int stopAfter = -1) {
    Recording recording;
    recording.status = PCMReader::read(source, total, [&](std::span<const float> samples, int channels) {
        EXPECT_EQ(channels, 2);
        recording.chunks.push_back({samples.size() / 2, samples.empty() ? 0.0F : samples[0]});
        return stopAfter < 0 || int(recording.chunks.size()) < stopAfter;
    });
    return recording;
}

// The gap of 24000 frames comes as five chunks of 4096 (20480 frames) and a rest of 3520, and the
// buffer then arrives as a chunk of its own. The span runs on to 48000, yet nothing follows frame
// 24100: silence is filled in before a buffer, not after the last one.
TEST(PcmReadingLoop, FillsTheSilenceBeforeALateBufferInChunks) {
    ScriptedSoundSource source;
    source.frames(24000, 100, 1);
    const auto read = readAll(source, 48000);
    ASSERT_TRUE(read.status.ok());
    const std::vector<Chunk> expected{{4096, 0}, {4096, 0}, {4096, 0}, {4096, 0},
                                      {4096, 0}, {3520, 0}, {100, 1}};
    EXPECT_EQ(read.chunks, expected);
}

// Each row scripts buffers at frame positions and lists the chunks that must come out. The
// position reached so far decides: a buffer beyond it gets silence first, one that begins before
// it loses the frames already covered, and one without a time starts right at it.
TEST(PcmReadingLoop, PlacesBuffersByTheirTimes) {
    struct Case {
        const char* name;
        std::function<void(ScriptedSoundSource&)> script;
        int64_t total;
        std::vector<Chunk> expected;
    };
    // 100 stereo frames timed at frame 100, so in its row the buffer would follow directly on the
    // first 100 frames if its copy succeeded.
    auto broken = media::AudioSampleBuffer::fromFloats(std::vector<float>(200, 0.5F), 2, 48000,
                                                       foundation::MediaTime::make(100, 48000));
    broken.planes.front().resize(40);  // fewer bytes than its frames need: the copy fails
    // Copied before the planes are cleared, so `broken` keeps its short plane and the two rows
    // test different conditions.
    auto empty = broken;
    empty.planes.clear();
    // In the failed copy's row the position stays at 100, so the next buffer at 200 is preceded by
    // 100 frames of silence, which stand where the lost sound was. In the row that starts at -30,
    // 30 of the 50 frames lie before zero; 20 remain and the first of them has the value 1 + 30 =
    // 31.
    const std::vector<Case> cases{
        {"overlap of 100 frames is delivered once",
         [](auto& s) { s.frames(0, 1000, 1).frames(900, 1000, 5001); },
         5000,
         {{1000, 1}, {900, 5101}}},
        {"a buffer without a time follows on",
         [](auto& s) { s.frames(0, 100, 1).frames(std::nullopt, 50, 7001); },
         5000,
         {{100, 1}, {50, 7001}}},
        {"a failed copy is dropped without advancing",
         [&](auto& s) { s.frames(0, 100, 1).buffer(broken).frames(200, 100, 9001); },
         5000,
         {{100, 1}, {100, 0}, {100, 9001}}},
        {"a buffer without data is skipped",
         [&](auto& s) { s.frames(0, 100, 1).buffer(empty).frames(100, 10, 3001); },
         5000,
         {{100, 1}, {10, 3001}}},
        {"the span cuts the last buffer",
         [](auto& s) { s.frames(0, 100, 1).frames(100, 100, 201); },
         150,
         {{100, 1}, {50, 201}}},
        {"a buffer wholly covered already is dropped",
         [](auto& s) { s.frames(0, 100, 1).frames(20, 50, 51).frames(100, 10, 101); },
         5000,
         {{100, 1}, {10, 101}}},
        {"a buffer before the start delivers only what lies after it",
         [](auto& s) { s.frames(-30, 50, 1); },
         5000,
         {{20, 31}}},
        {"a span of no frames reads nothing", [](auto& s) { s.frames(0, 100, 1); }, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSoundSource source;
        c.script(source);
        const auto read = readAll(source, c.total);
        EXPECT_TRUE(read.status.ok());
        EXPECT_EQ(read.chunks, c.expected);
        // The source must be cancelled however the read ends, including the row whose span is zero
        // and which delivers nothing.
        EXPECT_TRUE(source.cancelled);
    }
}

// Stopping is a normal end, not an error. It is tried in both places where chunks are handed out:
// inside the filled gap and after real samples.
TEST(PcmReadingLoop, StopsAtOnceWhenTheConsumerSaysSo) {
    ScriptedSoundSource gapFirst;
    gapFirst.frames(24000, 100).frames(24100, 100);
    auto read = readAll(gapFirst, 48000, 1);
    EXPECT_TRUE(read.status.ok());
    // The gap alone would need six chunks, so a count of one shows that the stop also ends the
    // filling, and that the buffer behind the gap is not delivered.
    EXPECT_EQ(read.chunks.size(), 1U);
    EXPECT_EQ(gapFirst.nextCalls, 1);
    EXPECT_TRUE(gapFirst.cancelled);

    ScriptedSoundSource samplesFirst;
    // The scripted failure is a tripwire: if the loop asked for more after the stop, it would run
    // into this error and the status would no longer be ok.
    samplesFirst.frames(0, 100).frames(100, 100).failAtEnd(foundation::Error{"never reached"});
    read = readAll(samplesFirst, 48000, 1);
    EXPECT_TRUE(read.status.ok());
    EXPECT_EQ(samplesFirst.nextCalls, 1);
}

// The source's own error is passed on when it has one; a failure without an error gets the general
// message, so the caller has a text in either case.
TEST(PcmReadingLoop, AFailedReaderEndsTheReadWithItsError) {
    const std::vector<std::pair<std::optional<foundation::Error>, std::string>> cases{
        {foundation::Error{"The disk went away."}, "The disk went away."},
        {std::nullopt, "The recording could not be assembled."},
    };
    for (const auto& [error, message] : cases) {
        ScriptedSoundSource source;
        source.frames(0, 10).failAtEnd(error);
        const auto read = readAll(source, 48000);
        ASSERT_FALSE(read.status.ok());
        EXPECT_EQ(read.status.error().message, message);
        EXPECT_EQ(read.chunks.size(), 1U);  // what came before the failure was delivered
        EXPECT_TRUE(source.cancelled);
    }
}

// Frames are counted at 48000 per second, so 20 s gives 960000. Negative and NaN durations give 0,
// which keeps them from becoming a bogus span.
TEST(PcmReadingLoop, FrameCountRoundsHalvesAwayFromZero) {
    EXPECT_EQ(PCMReader::frameCount(20), 960000);
    EXPECT_EQ(PCMReader::frameCount(0.5 / 48000), 1);
    EXPECT_EQ(PCMReader::frameCount(0.49 / 48000), 0);
    EXPECT_EQ(PCMReader::frameCount(-1), 0);
    EXPECT_EQ(PCMReader::frameCount(std::nan("")), 0);
}

// ---- Static signature ----

TEST(StaticSignature, WindowLevelsAreTheLouderChannelsRms) {
    // Window 1: left 0.5 steady, right silent → -6.02 dB. Window 2: digital silence. Window 3: right
    // 0.25 with a NaN and an infinity that add nothing. Then a partial window.
    std::vector<float> samples;
    for (int i = 0; i < 2400; ++i) samples.insert(samples.end(), {0.5F, 0.0F});
    for (int i = 0; i < 2400; ++i) samples.insert(samples.end(), {0.0F, 0.0F});
    for (int i = 0; i < 2400; ++i)
        samples.insert(samples.end(), {0.0F, i == 0 ? std::nanf("") : i == 1 ? kInf : 0.25F});
    for (int i = 0; i < 1000; ++i) samples.insert(samples.end(), {1.0F, 1.0F});
    ScriptedSoundSource source;
    source.samples2(0, samples);
    // A window is 2400 frames, 50 ms at 48 kHz. The last 1000 frames are at full scale, so they
    // would show as a loud fourth level if partial windows were kept.
    const auto levels = StaticSignature::windows(source, 20);
    ASSERT_TRUE(levels.ok());
    ASSERT_EQ(levels->size(), 3U);
    EXPECT_NEAR((*levels)[0], 20 * std::log10(0.5), 1e-4);
    EXPECT_EQ((*levels)[1], -kInf);
    // The two non-finite samples add no energy but still count in the divisor: 2398 squares are
    // averaged over 2400 frames. That lowers the level by about 0.0036 dB, which the tolerance of
    // 1e-4 is fine enough to notice.
    EXPECT_NEAR((*levels)[2], 20 * std::log10(0.25 * std::sqrt(2398.0 / 2400)), 1e-4);
}

TEST(StaticSignature, FirstSoundIsTheFirstSampleAboveTheThreshold) {
    // Every sample sits exactly at the threshold, which does not count; frame 480's right sample is
    // the first above it. The frames start after 240 frames of gap fill, which are counted too.
    std::vector<float> samples(2 * 1000, 0.00001F);
    // Index 2 * 240 + 1 is the right sample of the buffer's frame 240. With the 240 frames of gap
    // before it, that is frame 480, and 480 / 48000 gives the expected 0.01 s.
    samples[2 * 240 + 1] = 0.00002F;
    ScriptedSoundSource source;
    source.samples2(240, samples);
    const auto first = StaticSignature::firstSound(source, 10);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());
    EXPECT_DOUBLE_EQ(**first, 0.01);

    ScriptedSoundSource quiet;
    // Negative samples of the threshold's size and a last frame of NaN and infinity must not count
    // as sound. The result is then a successful read with no value, which differs from a failed
    // read.
    quiet.samples2(0, std::vector<float>(2 * 1000, -0.00001F)).samples2(1000, {std::nanf(""), kInf});
    const auto none = StaticSignature::firstSound(quiet, 10);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// The rows come in pairs on either side of a limit: 16 windows against 15, 95 loud of 100 against
// 94, a spread of 4.0 dB against 4.01. Silent windows leave the count altogether, so 16 loud ones
// among 240 still pass. For the spread, 11 outlying windows of 100 at each end count and 9 do not.
TEST(StaticSignature, StaticMeansLoudAndFlat) {
    // Expands runs of (count, level) into one level per window, in the order given.
    const auto series = [](std::vector<std::pair<int, float>> runs) {
        std::vector<float> levels;
        for (const auto& [count, level] : runs) levels.insert(levels.end(), size_t(count), level);
        return levels;
    };
    const struct {
        const char* name;
        std::vector<float> levels;
        bool isStatic;
    } cases[] = {
        {"16 loud windows and silence", series({{16, -9}, {224, -kInf}}), true},
        {"15 loud windows", series({{15, -9}, {225, -kInf}}), false},
        {"94 of 100 loud", series({{94, -9}, {6, -20}}), false},
        {"95 of 100 loud", series({{95, -9}, {5, -20}}), true},
        {"spread of 4.0 dB", series({{11, -10}, {78, -8}, {11, -6}}), true},
        {"spread of 4.01 dB", series({{11, -10}, {78, -8}, {11, -5.99F}}), false},
        {"spread beyond the percentiles does not count", series({{9, -14}, {82, -8}, {9, 0}}), true},
        {"windows at -150 dB are left out", series({{16, -9}, {30, -150}}), true},
        {"no windows", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(StaticSignature::isStatic(c.levels), c.isStatic) << c.name;
}

// ---- Envelopes and lags ----

TEST(AudioMatch, EnvelopeAveragesEachFramesLargestFiniteSample) {
    std::vector<float> samples;
    for (int i = 0; i < 100; ++i) {
        if (i == 0)
            samples.insert(samples.end(), {std::nanf(""), -0.75F});
        else if (i == 1)
            samples.insert(samples.end(), {kInf, 0.25F});
        else if (i == 2)
            samples.insert(samples.end(), {-kInf, std::nanf("")});
        else
            samples.insert(samples.end(), {0.5F, -0.25F});
    }
    ScriptedSoundSource source;
    source.samples2(0, samples);
    // Each value averages 48 frames, 1 ms at 48 kHz, so 100 frames give two values.
    const auto envelope = AudioMatch::envelope(source, 10);
    ASSERT_TRUE(envelope.ok());
    ASSERT_EQ(envelope->size(), 2U);  // the last 4 frames are dropped
    // Frame 0 gives 0.75, its size without the sign, frame 1 gives 0.25 and frame 2, with no
    // finite sample, gives 0 but still counts. With 45 frames of 0.5 the sum is 23.5, and 23.5 /
    // 48 is about 0.49.
    EXPECT_NEAR((*envelope)[0], (0.75 + 0.25 + 0 + 45 * 0.5) / 48, 1e-6);
    EXPECT_NEAR((*envelope)[1], 0.5, 1e-6);
}

// A deterministic envelope with enough variety to correlate.
std::vector<float> varied(size_t count) {
    std::vector<float> values(count);
    // The seed is fixed, so every call yields the same sequence and a shorter result is the
    // beginning of a longer one. Callers that need unrelated values must take them from a
    // different offset.
    uint32_t state = 12345;
    for (auto& value : values) {
        state = state * 1664525U + 1013904223U;
        // The upper 24 bits fit a float exactly, so the values lie from 0 up to but not including
        // 1.
        value = float(state >> 8) / float(1U << 24);
    }
    return values;
}

TEST(AudioMatch, BestLagFindsTheShift) {
    const auto first = varied(5000);
    auto same = AudioMatch::bestLag(first, first, 2000);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->lag, 0);
    EXPECT_NEAR(same->score, 1.0F, 1e-6);

    const std::vector<float> later(first.begin() + 300, first.end());
    const auto shifted = AudioMatch::bestLag(first, later, 2000);
    ASSERT_TRUE(shifted.has_value());
    // A positive lag is the index in the first envelope at which the second begins; swapping the
    // two turns the sign.
    EXPECT_EQ(shifted->lag, 300);
    EXPECT_NEAR(shifted->score, 1.0F, 1e-6);

    // The copy began before the file: the file is the copy without its first 300 values.
    const auto earlier = AudioMatch::bestLag(later, first, 2000);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->lag, -300);

    // These two are identical and would match perfectly, but 900 values are too few to compare, so
    // there is no answer rather than a doubtful one.
    EXPECT_FALSE(AudioMatch::bestLag(varied(900), varied(900), 2000).has_value());
    EXPECT_FALSE(AudioMatch::bestLag({}, first, 2000).has_value());

    const std::vector<float> zeros(2500, 0.0F);
    // Silence has nothing to correlate and must score 0, not NaN. With all lags equal the lowest
    // one stays: at -1500, 1000 of the 2500 values still overlap.
    EXPECT_EQ(AudioMatch::bestLag(zeros, zeros, 2000), (AudioMatch::Match{-1500, 0.0F}));
}

// ---- Placement ----

// The four readings; none where the read fails.
struct Given {
    std::optional<std::vector<float>> file, copy;
    // Two levels of optional: the outer one is empty when the read fails, the inner one when the
    // read succeeds but finds no sound. In the table `{}` means the former and
    // `std::optional<double>{}` the latter.
    std::optional<std::optional<double>> fileStart, copyStart;
};

struct GivenMeasurements final : CopyPlacement::Measurements, Given {
    explicit GivenMeasurements(Given given) : Given(std::move(given)) {}
    // Filled in call order, before each reading decides whether it fails, so failed reads are
    // listed too and a skipped one shows by its absence.
    std::vector<std::string> calls;

    foundation::Result<std::vector<float>> fileEnvelope() override {
        calls.emplace_back("file envelope");
        if (!file) return foundation::Error{"unreadable"};
        return *file;
    }
    foundation::Result<std::vector<float>> copyEnvelope() override {
        calls.emplace_back("copy envelope");
        if (!copy) return foundation::Error{"unreadable"};
        return *copy;
    }
    foundation::Result<std::optional<double>> fileFirstSound() override {
        calls.emplace_back("file first sound");
        if (!fileStart) return foundation::Error{"unreadable"};
        return *fileStart;
    }
    foundation::Result<std::optional<double>> copyFirstSound() override {
        calls.emplace_back("copy first sound");
        if (!copyStart) return foundation::Error{"unreadable"};
        return *copyStart;
    }
};

// Envelopes whose best match lies at `lag` with a score of about `score`: the copy is the file from
// `lag` on, blended with unrelated values.
std::pair<std::vector<float>, std::vector<float>> envelopesScoring(int lag, double score) {
    const auto file = varied(6000);
    const auto noise = varied(9000);
    std::vector<float> copy(4000);
    // Adding noise of equal spread times `mix` gives a correlation of 1 / sqrt(1 + mix²); solved
    // for `mix`, a score of 0.9 needs about 0.48 and 0.55 about 1.52.
    const double mix = std::sqrt(1 / (score * score) - 1);
    // `noise` begins with the same values as `file`, so it is read from 5000 on to be unrelated at
    // the lags searched. The highest index is 8999 of 9000, and `lag` may be at most 2000 to stay
    // inside `file`.
    for (size_t j = 0; j < copy.size(); ++j)
        copy[j] = float(file[j + size_t(lag)] + mix * (noise[j + 5000] - 0.5) * 1.0);
    return {file, copy};
}

TEST(CopyPlacement, DecidesByTheFirstMethodThatTells) {
    using M = CopyPlacement::Method;
    using P = CopyPlacement::Position;
    const auto [matchFile, matchCopy] = envelopesScoring(1250, 0.9);
    const auto [weakFile, weakCopy] = envelopesScoring(1250, 0.55);
    // The blend hits its score only roughly, so these checks make sure that the two pairs really
    // fall on either side of 0.6 before the table relies on it.
    const auto weak = AudioMatch::bestLag(weakFile, weakCopy, 2000);
    ASSERT_TRUE(weak.has_value());
    ASSERT_LT(weak->score, 0.6F);
    ASSERT_GT(AudioMatch::bestLag(matchFile, matchCopy, 2000)->score, 0.6F);
    const std::vector<std::string> all{"file envelope", "copy envelope", "file first sound",
                                       "copy first sound"};
    // First sounds at 1.5 s and 0.5 s place the copy at 1.0 s. A clock of 1.2 is near enough to
    // let that stand, while at 1.25 the difference of exactly 0.25 s already hands the decision to
    // the clock. The call lists matter as much as the positions: when a file reading fails, or
    // finds no sound, its counterpart on the copy is not made.
    const struct {
        const char* name;
        Given given;
        std::optional<double> clock;
        std::optional<P> expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"the envelopes match, whatever the clock",
         {.file = matchFile, .copy = matchCopy, .fileStart = 1.5, .copyStart = 0.5},
         0.0,
         P{1.25, M::matchingSound},
         {"file envelope", "copy envelope"}},
        {"a weak match leaves it to the first sounds",
         {.file = weakFile, .copy = weakCopy, .fileStart = 1.5, .copyStart = 0.5},
         1.2,
         P{1.0, M::soundBegins},
         all},
        {"first sounds 0.25 s from the clock",
         {.file = weakFile, .copy = weakCopy, .fileStart = 1.5, .copyStart = 0.5},
         1.25,
         P{1.25, M::streamClock},
         all},
        {"first sounds without a clock",
         {.file = {}, .copy = {}, .fileStart = 1.5, .copyStart = 0.5},
         std::nullopt,
         P{1.0, M::soundBegins},
         {"file envelope", "file first sound", "copy first sound"}},
        {"a copy that never sounds",
         {.file = std::vector<float>{},
          .copy = std::vector<float>{},
          .fileStart = 1.5,
          .copyStart = std::optional<double>{}},
         0.7,
         P{0.7, M::streamClock},
         all},
        {"a copy that never sounds, no clock",
         {.file = std::vector<float>{},
          .copy = std::vector<float>{},
          .fileStart = 1.5,
          .copyStart = std::optional<double>{}},
         std::nullopt,
         std::nullopt,
         all},
        {"a copy that began earlier",
         {.file = {}, .copy = {}, .fileStart = 0.2, .copyStart = 0.5},
         std::nullopt,
         P{-0.3, M::soundBegins},
         {"file envelope", "file first sound", "copy first sound"}},
        {"a silent file skips the copy's first sound",
         {.file = std::vector<float>{}, .copy = {}, .fileStart = std::optional<double>{}, .copyStart = 0.5},
         2.0,
         P{2.0, M::streamClock},
         {"file envelope", "copy envelope", "file first sound"}},
        {"an unreadable file skips every copy read",
         {.file = {}, .copy = {}, .fileStart = {}, .copyStart = 0.5},
         std::nullopt,
         std::nullopt,
         {"file envelope", "file first sound"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, since the list of calls only grows.
        GivenMeasurements measurements(c.given);
        const auto position = CopyPlacement::copyPosition(measurements, c.clock);
        // This must end the test on a mismatch, because the lines below read `c.expected` whenever
        // there is a position.
        ASSERT_EQ(position.has_value(), c.expected.has_value());
        if (position) {
            EXPECT_NEAR(position->seconds, c.expected->seconds, 1e-12);
            EXPECT_EQ(position->method, c.expected->method);
        }
        EXPECT_EQ(measurements.calls, c.calls);
    }
}

// The texts are compared word for word. `firstPicture` is covered here alone, as no row of the
// decision table expects it.
TEST(CopyPlacement, LabelsNameEachMethod) {
    EXPECT_EQ(CopyPlacement::label(CopyPlacement::Method::matchingSound), "matching its sound");
    EXPECT_EQ(CopyPlacement::label(CopyPlacement::Method::soundBegins), "where its sound begins");
    EXPECT_EQ(CopyPlacement::label(CopyPlacement::Method::streamClock), "the stream clock");
    EXPECT_EQ(CopyPlacement::label(CopyPlacement::Method::firstPicture), "the first picture");
}

}  // namespace
}  // namespace kiv::recorder
