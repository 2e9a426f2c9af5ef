/*
 * Pins down the loudness envelope's file format, its level figures and the pieces that compute it
 * in parallel. An envelope holds one RMS and one peak value per window, and the expected bytes and
 * levels are worked out here, independently of the code under test. The builder tests feed samples
 * and compare whole envelopes, the slice tests check how a time range is split among processors,
 * and the slice state test checks how the partial envelopes are put back together by window index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "kiv/audio/envelope.hpp"
#include "kiv/audio/loudness_analyzer.hpp"
#include "kiv/audio/slice_state.hpp"

namespace kiv::audio {
namespace {

// Value-initialised bytes keep the payload zero, so whatever decodes from it is silent. The count
// is a double, which lets tests pass fractions, infinities and NaN.
std::vector<uint8_t> header(double window, double count, size_t payloadBytes = 0) {
    std::vector<uint8_t> bytes(16 + payloadBytes);
    std::memcpy(bytes.data(), &window, 8);
    std::memcpy(bytes.data() + 8, &count, 8);
    return bytes;
}

TEST(EnvelopeFile, EncodesTheLayoutByteForByteAndReadsItBack) {
    const Envelope envelope(0.01, {0.5f, 0.25f}, {1.0f, 0.75f});
    const std::vector<uint8_t> bytes = envelope.encoded();
    // Two windows need 2 × 4 bytes of RMS followed by 2 × 4 of peak, hence 16 bytes after the
    // header.
    std::vector<uint8_t> expected = header(0.01, 2.0, 16);
    const float values[] = {0.5f, 0.25f, 1.0f, 0.75f};
    std::memcpy(expected.data() + 16, values, sizeof values);
    EXPECT_EQ(bytes, expected);
    const auto decoded = Envelope::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, envelope);
    EXPECT_EQ(decoded->encoded(), bytes);
}

TEST(EnvelopeFile, EmptyEnvelopeIsSixteenBytes) {
    const Envelope empty(0.01, {}, {});
    EXPECT_EQ(empty.encoded(), header(0.01, 0.0));
    EXPECT_EQ(Envelope::decode(empty.encoded()), empty);
    EXPECT_EQ(empty.duration(), 0.0);
    EXPECT_EQ(empty.meanDB(), -120.0);
    EXPECT_EQ(empty.suggestedThreshold(), -40.0);
}

TEST(EnvelopeFile, WritesUnknownAndNotANumberAsZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The two markers swap places between the arrays, so both replacements are checked in RMS and
    // in peak.
    const Envelope envelope(0.01, {Envelope::kUnknown, nan, 0.5f}, {nan, Envelope::kUnknown, 0.75f});
    const auto decoded = Envelope::decode(envelope.encoded());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rms, (std::vector<float>{0, 0, 0.5f}));
    EXPECT_EQ(decoded->peak, (std::vector<float>{0, 0, 0.75f}));
}

TEST(EnvelopeFile, CountFieldAndLengthDecideWhetherAFileIsRead) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double count;
        size_t payload;
        std::optional<size_t> windows;  // nothing: not read
    };
    // The count is truncated toward zero, then the payload must be exactly 8 bytes per window: 2.7
    // means 2 windows and 16 bytes, and -0.5 means none. 2e18 fits a signed 64-bit integer, but
    // its 1.6e19 payload bytes do not.
    const Case cases[] = {
        {2.7, 16, 2},
        {2.7, 24, std::nullopt},
        {-0.5, 0, 0},
        {-1, 0, std::nullopt},
        {inf, 0, std::nullopt},
        {std::nan(""), 0, std::nullopt},
        {1e300, 0, std::nullopt},
        {2e18, 0, std::nullopt},
        {3, 23, std::nullopt},
        {3, 25, std::nullopt},
        {3, 24, 3},
        {0, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << ", payload " << c.payload);
        const auto decoded = Envelope::decode(header(0.02, c.count, c.payload));
        ASSERT_EQ(decoded.has_value(), c.windows.has_value());
        if (!decoded) continue;
        EXPECT_EQ(decoded->window, 0.02);
        EXPECT_EQ(decoded->rms.size(), *c.windows);
        EXPECT_EQ(decoded->peak.size(), *c.windows);
    }
    for (size_t length = 0; length < 16; ++length)
        EXPECT_FALSE(Envelope::decode(std::vector<uint8_t>(length, 0))) << length;
}

TEST(EnvelopeLevels, MeanAndSuggestedThreshold) {
    const float u = Envelope::kUnknown;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float at = [](double db) { return float(std::pow(10.0, db / 20)); }(-30.4);
    struct Case {
        std::vector<float> rms;
        double mean;
        double threshold;
    };
    // Loud input stops at -18 and quiet input at -60. Measured silence and wholly unknown windows
    // share the mean -120, yet only the unknown ones get the -40 of an empty envelope.
    const Case cases[] = {
        {{at, at}, -30.4, -39},
        {{float(std::pow(10.0, -5.0 / 20))}, -5, -18},
        {{0, 0, 0}, -120, -60},
        {{u, u}, -120, -40},
        {{u, nan, at}, -30.4, -39},                         // unknown and not-a-number windows are skipped
        {{1.0f, 0}, 20 * std::log10(std::sqrt(0.5)), -18},  // power average, not dB average
        {{float(std::pow(10.0, -60.0 / 20))}, -60, -60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mean " << c.mean);
        const Envelope envelope(0.01, c.rms, c.rms);
        EXPECT_NEAR(envelope.meanDB(), c.mean, 1e-4);
        EXPECT_EQ(envelope.suggestedThreshold(), c.threshold);
    }
    // 1e-6 is 20 × -6 = -120 dB, the floor that also stands in for the minus infinity of zero.
    EXPECT_EQ(Envelope::dB(1e-6f), -120);
    EXPECT_EQ(Envelope::dB(0), -120);
    EXPECT_DOUBLE_EQ(Envelope::dB(0.1f), 20 * std::log10(double(0.1f)));
}

TEST(EnvelopeBuilder, WindowsDoNotDependOnHowTheSamplesArrive) {
    std::vector<float> samples(200);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(std::sin(double(i) * 0.3)) * float(i) / 200;
    // 8000 × 0.01 gives 80 samples per window, so 200 samples make two full windows and one of 40.
    EnvelopeBuilder whole(8000, 0.01);
    whole.append(samples);
    const Envelope expected = whole.finish();
    ASSERT_EQ(expected.rms.size(), 3u);

    EnvelopeBuilder runs(8000, 0.01);
    EXPECT_EQ(runs.samplesPerWindow(), 80u);
    const std::span<const float> all(samples);
    runs.append({});
    runs.append(all.subspan(0, 30));
    // This run completes the window begun by the first 30 samples, fills the second and leaves 20
    // samples pending. envelope() leaves that unfinished window out; finish() adds it.
    runs.append(all.subspan(30, 150));
    EXPECT_EQ(runs.envelope().rms.size(), 2u);
    runs.append(all.subspan(180, 20));
    EXPECT_EQ(runs.finish(), expected);

    // The last window is measured over its own 40 samples.
    double sum = 0;
    float peak = 0;
    for (size_t i = 160; i < 200; ++i) {
        sum += double(samples[i]) * samples[i];
        peak = std::max(peak, std::fabs(samples[i]));
    }
    EXPECT_FLOAT_EQ(expected.rms[2], float(std::sqrt(sum / 40)));
    EXPECT_EQ(expected.peak[2], peak);
    // Duration counts whole windows, 3 × 0.01, although the samples last only 0.025 seconds.
    EXPECT_DOUBLE_EQ(expected.duration(), 0.03);
}

TEST(EnvelopeBuilder, SamplesPerWindowIsAtLeastOne) {
    EXPECT_EQ(EnvelopeBuilder(8000, 0.01).samplesPerWindow(), 80u);
    EXPECT_EQ(EnvelopeBuilder(44100, 0.01).samplesPerWindow(), 441u);
    EXPECT_EQ(EnvelopeBuilder(150, 0.01).samplesPerWindow(), 2u);  // 1.5 rounds away from zero
    // 0.1 samples would round to zero, which is raised to 1.
    EXPECT_EQ(EnvelopeBuilder(10, 0.01).samplesPerWindow(), 1u);
    EXPECT_EQ(EnvelopeBuilder(std::nan(""), 0.01).samplesPerWindow(), 1u);
}

TEST(LoudnessSlices, CutsTheRangeIntoWholeWindows) {
    struct Case {
        unsigned processors;
        double seconds;
        std::vector<int64_t> windows;
    };
    // Windows last 0.01 seconds and a part window counts as one, so 0.014 seconds makes 2. A
    // second slice first appears at 60 seconds, and 64 processors still get 12 slices. For 100
    // seconds, 10000 / 3 is rounded up to 3334 and the last slice takes the remaining 3332.
    const Case cases[] = {
        {8, 100, {3334, 3334, 3332}},
        {3, 100, {3334, 3334, 3332}},
        {2, 100, {5000, 5000}},
        {8, 59.99, {5999}},
        {8, 60, {3000, 3000}},
        {12, 600, std::vector<int64_t>(12, 5000)},
        {64, 3600, std::vector<int64_t>(12, 30000)},
        {8, 600, std::vector<int64_t>(8, 7500)},
        {8, 0.014, {2}},
        {1, 12, {1200}},
        {8, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s on " << c.processors);
        const LoudnessAnalyzer analyzer(c.processors);
        const auto slices = analyzer.slices(5, c.seconds);
        std::vector<int64_t> windows;
        int64_t next = 0;
        double end = 5;
        for (const LoudnessSlice& slice : slices) {
            windows.push_back(slice.windows);
            EXPECT_EQ(slice.firstWindow, next);
            EXPECT_NEAR(slice.start, end, 1e-9);
            next += slice.windows;
            end = slice.start + slice.length;
        }
        EXPECT_EQ(windows, c.windows);
        EXPECT_EQ(next, LoudnessAnalyzer::windowCount(c.seconds));
        if (!slices.empty()) {
            // The last slice ends with the range, not with its rounded-up window: 5.014 for 0.014
            // seconds, not 5.02.
            EXPECT_NEAR(end, 5 + c.seconds, 1e-9);
        }
    }
    const auto three = LoudnessAnalyzer(3).slices(0, 100);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_NEAR(three[1].start, 33.34, 1e-9);
    EXPECT_NEAR(three[2].start, 66.68, 1e-9);
    EXPECT_NEAR(three[2].length, 33.32, 1e-9);
    // The count stays at 1 even when the length is NaN or negative.
    EXPECT_EQ(LoudnessAnalyzer(8).sliceCount(std::nan("")), 1u);
    EXPECT_EQ(LoudnessAnalyzer(8).sliceCount(-100), 1u);
}

TEST(SliceStateTest, FillsWindowsWithinTheRangeAndReportsTheMeanProgress) {
    SliceState state(2, 5);
    // Progress is averaged over both slices, an unreported one counting as zero: (0.5 + 0) / 2,
    // then (0.5 + 1) / 2.
    EXPECT_DOUBLE_EQ(state.progress(0, 0.5), 0.25);
    EXPECT_DOUBLE_EQ(state.progress(1, 1.0), 0.75);

    const Envelope slice(0.01, {0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f});
    // Each fill returns the whole range so far, with -1 in windows not yet filled.
    auto [rms, peak] = state.fill(slice, 0, 2);  // the limit wins
    EXPECT_EQ(rms, (std::vector<float>{0.1f, 0.2f, -1, -1, -1}));
    EXPECT_EQ(peak, (std::vector<float>{0.4f, 0.5f, -1, -1, -1}));
    // Starting at window 3 of 5 leaves room for two of the three values.
    std::tie(rms, peak) = state.fill(slice, 3, 3);  // the range's end wins
    EXPECT_EQ(rms, (std::vector<float>{0.1f, 0.2f, -1, 0.1f, 0.2f}));
    std::tie(rms, peak) = state.fill(slice, 9, 3);  // past the end: nothing
    EXPECT_EQ(rms, (std::vector<float>{0.1f, 0.2f, -1, 0.1f, 0.2f}));

    // Window 2 was never filled, and the final result turns its -1 into 0.
    std::tie(rms, peak) = state.result();
    EXPECT_EQ(rms, (std::vector<float>{0.1f, 0.2f, 0, 0.1f, 0.2f}));
    EXPECT_EQ(peak, (std::vector<float>{0.4f, 0.5f, 0, 0.4f, 0.5f}));
}

}  // namespace
}  // namespace kiv::audio
