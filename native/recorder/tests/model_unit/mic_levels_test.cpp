/*
 * Checks how captured PCM bytes become levels and what is then concluded from those levels. A
 * format description is first turned into a sample layout, or refused, and the layout reads raw
 * bytes into a peak and a mean square that are given in decibels. MicLevels then keeps such
 * readings until each reader takes its own. The silence and noise trackers judge levels over time;
 * they get the time with each feed, so the tests need no clock and must feed them in rising order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "../support/infinity.hpp"
#include "kiv/recorder/audio/level_trackers.hpp"
#include "kiv/recorder/audio/mic_levels.hpp"
#include "kiv/recorder/audio/pcm_sample_layout.hpp"

namespace kiv::recorder {
namespace {

using media::AudioSampleBuffer;
using media::AudioStreamDescription;

using test_values::kInf;

// Copies the values in the byte order of the machine. The guard keeps std::memcpy from being
// called with the null pointers an empty vector may return.
template <typename T>
std::vector<std::byte> bytesOf(const std::vector<T>& values) {
    std::vector<std::byte> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Bytes are given in memory order, lowest first for the little-endian layouts: {0x00, 0x80} is the
// 16-bit value 0x8000, or -32768.
std::vector<std::byte> raw(std::initializer_list<unsigned> values) {
    std::vector<std::byte> bytes;
    for (const unsigned value : values) bytes.push_back(std::byte(value));
    return bytes;
}

AudioStreamDescription withFlags(AudioStreamDescription format, bool bigEndian, bool alignedHigh) {
    format.isBigEndian = bigEndian;
    format.isAlignedHigh = alignedHigh;
    return format;
}

// Both size fields have to change together: two channels of 64 bits make 16 bytes a frame, where
// float32 had 8.
AudioStreamDescription float64Stereo() {
    AudioStreamDescription format = AudioStreamDescription::float32(48000, 2);
    format.bitsPerChannel = 64;
    format.bytesPerFrame = 16;
    return format;
}

// `bits` significant bits in a 4-byte word.
AudioStreamDescription int32Carrying(uint32_t bits, bool alignedHigh) {
    // Only the count of significant bits is lowered afterwards. The frame stays at 8 bytes, so
    // each of the two samples still fills a 4-byte word.
    AudioStreamDescription format = AudioStreamDescription::signedInteger(48000, 2, 32);
    format.bitsPerChannel = bits;
    format.isAlignedHigh = alignedHigh;
    return format;
}

AudioStreamDescription aac() {
    AudioStreamDescription format;
    format.formatId = media::kAacFormat;
    format.channelsPerFrame = 2;
    format.sampleRate = 48000;
    return format;
}

// A format gets a layout only if its samples can be read as they lie in memory. The number given
// to int32() is the full scale: 2^31 for a filled word or bits aligned high, 2^23 for 24 bits in
// the low end. Dividing the latter by 2^31 would make them 256 times too quiet.
TEST(PCMSampleLayout, ReadsTheLittleEndianLinearFormats) {
    AudioStreamDescription unsignedInt16 = AudioStreamDescription::signedInteger(48000, 2, 16);
    unsignedInt16.isSignedInteger = false;
    // A description that contradicts itself: 32-bit float samples, but only 2 bytes for a frame of
    // one channel. It must be refused, or reading would run over the sample's end.
    AudioStreamDescription halfFloat = AudioStreamDescription::float32(48000, 1);
    halfFloat.bytesPerFrame = 2;
    struct Case {
        const char* name;
        AudioStreamDescription format;
        std::optional<PCMSampleLayout> expected;
    };
    const Case cases[] = {
        {"float32", AudioStreamDescription::float32(48000, 2), PCMSampleLayout::float32()},
        {"float32 planar", AudioStreamDescription::float32(48000, 2, false), PCMSampleLayout::float32()},
        {"float64", float64Stereo(), PCMSampleLayout::float64()},
        {"int16", AudioStreamDescription::signedInteger(48000, 2, 16), PCMSampleLayout::int16()},
        {"int24", AudioStreamDescription::signedInteger(48000, 2, 24), PCMSampleLayout::int24()},
        {"int32", AudioStreamDescription::signedInteger(48000, 2, 32), PCMSampleLayout::int32(2147483648.0F)},
        {"24 bits low in 32", int32Carrying(24, false), PCMSampleLayout::int32(8388608.0F)},
        {"24 bits high in 32", int32Carrying(24, true), PCMSampleLayout::int32(2147483648.0F)},
        {"big-endian int16", withFlags(AudioStreamDescription::signedInteger(48000, 2, 16), true, false),
         std::nullopt},
        {"aac", aac(), std::nullopt},
        {"unsigned int16", unsignedInt16, std::nullopt},
        {"2-byte float", halfFloat, std::nullopt},
        {"int8", AudioStreamDescription::signedInteger(48000, 1, 8), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PCMSampleLayout::make(c.format), c.expected) << c.name;
    }
}

// Each case holds a single sample at full scale, so peak and mean square must both be 1. Using the
// most negative integers also checks that the magnitude is taken without overflow: -32768 has no
// positive counterpart in 16 bits.
TEST(PCMSampleLayout, FullScaleOfEveryLayoutIsOne) {
    struct Case {
        const char* name;
        PCMSampleLayout layout;
        std::vector<std::byte> bytes;
    };
    const Case cases[] = {
        {"float32", PCMSampleLayout::float32(), bytesOf<float>({-1.0F})},
        {"float64", PCMSampleLayout::float64(), bytesOf<double>({1.0})},
        {"int16 -32768", PCMSampleLayout::int16(), raw({0x00, 0x80})},
        {"int24 00 00 80", PCMSampleLayout::int24(), raw({0x00, 0x00, 0x80})},
        {"int32 carrying 24 bits", PCMSampleLayout::int32(8388608.0F), bytesOf<int32_t>({8388608})},
        {"int32 aligned high", PCMSampleLayout::int32(2147483648.0F),
         bytesOf<int32_t>({std::numeric_limits<int32_t>::min()})},
    };
    for (const auto& c : cases) {
        const auto levels = c.layout.levels(c.bytes);
        EXPECT_FLOAT_EQ(levels.peak, 1.0F) << c.name;
        EXPECT_FLOAT_EQ(levels.meanSquare, 1.0F) << c.name;
    }
    // A small int24 value keeps its sign and magnitude: 0x000100 is 256 / 2^23.
    EXPECT_FLOAT_EQ(PCMSampleLayout::int24().levels(raw({0x00, 0x01, 0x00})).peak, 256.0F / 8388608.0F);
    // The bytes form 0xFFFF00, which is -256 once the sign of the 24-bit value is carried into the
    // upper byte. Its peak equals that of +256.
    EXPECT_FLOAT_EQ(PCMSampleLayout::int24().levels(raw({0x00, 0xff, 0xff})).peak, 256.0F / 8388608.0F);
}

TEST(PCMSampleLayout, LevelsOfABuffer) {
    const auto layout = PCMSampleLayout::float32();
    const auto levels = layout.levels(bytesOf<float>({0.5F, -0.25F}));
    EXPECT_FLOAT_EQ(levels.peak, 0.5F);
    // (0.25 + 0.0625) / 2 = 0.15625.
    EXPECT_FLOAT_EQ(levels.meanSquare, 0.15625F);

    // Samples that are not finite count as silence, not as a peak.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto odd = layout.levels(bytesOf<float>({nan, kInf, -kInf, 0.5F}));
    EXPECT_FLOAT_EQ(odd.peak, 0.5F);
    // The three odd samples add nothing to the sum but still count in the divisor: 0.25 / 4 =
    // 0.0625.
    EXPECT_FLOAT_EQ(odd.meanSquare, 0.0625F);

    // Only whole samples are read; less than one gives nothing.
    EXPECT_EQ(layout.levels(raw({0x00, 0x00, 0x80})), (PCMSampleLayout::Levels{0, 0}));
    // Three bytes hold one 16-bit sample, -32768, and a left-over byte that is ignored.
    EXPECT_EQ(PCMSampleLayout::int16().levels(raw({0x00, 0x80, 0x00})), (PCMSampleLayout::Levels{1, 1}));
}

// The peak is 20 * log10(0.5), about -6.02 dB. The RMS comes from the mean square, 10 *
// log10(0.15625), about -8.06 dB. Silence gives minus infinity, which is a result and differs from
// no result at all.
TEST(PCMSampleLayout, LevelDecibelsOfACapturedBuffer) {
    const auto start = foundation::MediaTime::make(0, 48000);
    const std::vector<float> samples = {0.5F, -0.25F};
    const auto decibels =
        PCMSampleLayout::levelDecibels(AudioSampleBuffer::fromFloats(samples, 1, 48000, start));
    ASSERT_TRUE(decibels);
    EXPECT_NEAR(decibels->peak, -6.0206F, 1e-3F);
    EXPECT_NEAR(decibels->rms, -8.0618F, 1e-3F);

    const std::vector<float> zeros(64, 0.0F);
    const auto silent = PCMSampleLayout::levelDecibels(AudioSampleBuffer::fromFloats(zeros, 2, 48000, start));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->peak, -kInf);
    EXPECT_EQ(silent->rms, -kInf);

    // Planar stereo: the planes' mean squares are averaged.
    AudioSampleBuffer planar;
    planar.format = AudioStreamDescription::float32(48000, 2, false);
    planar.frameCount = 2;
    planar.planes = {bytesOf<float>({0.5F, -0.5F}), bytesOf<float>({0.1F, 0.1F})};
    const auto stereo = PCMSampleLayout::levelDecibels(planar);
    ASSERT_TRUE(stereo);
    // The planes have mean squares of 0.25 and 0.01, on average 0.13, or about -8.86 dB. The peak
    // below is that of the louder plane alone.
    EXPECT_NEAR(stereo->rms, 20 * std::log10(std::sqrt((0.25 + 0.01) / 2)), 1e-4);
    EXPECT_NEAR(stereo->peak, 20 * std::log10(0.5), 1e-4);

    // Each copy spoils one thing in a buffer that was just read correctly, so a refusal can come
    // only from that change.
    AudioSampleBuffer bigEndian = planar;
    bigEndian.format.isBigEndian = true;
    AudioSampleBuffer compressed = planar;
    compressed.format = aac();
    AudioSampleBuffer noPlanes = planar;
    noPlanes.planes.clear();
    AudioSampleBuffer unusable = planar;
    unusable.valid = false;
    for (const auto& buffer : {bigEndian, compressed, noPlanes, unusable}) {
        EXPECT_FALSE(PCMSampleLayout::levelDecibels(buffer));
    }
    // Empty planes carry no data and do not dilute the others.
    AudioSampleBuffer oneEmpty = planar;
    oneEmpty.planes[1].clear();
    // Counting the empty plane as silence would halve the mean square to 0.125 and give about
    // -9.03 dB instead of -6.02.
    EXPECT_NEAR(PCMSampleLayout::levelDecibels(oneEmpty)->rms, 20 * std::log10(0.5), 1e-4);
}

// The rate is cut to whole hertz, 44100.7 to 44100. A linear format that has no layout is still
// described, with "unreadable" added, while AAC is only named as not linear PCM.
TEST(PCMSampleLayout, SummaryOfAFormat) {
    AudioStreamDescription odd = AudioStreamDescription::signedInteger(44100.7, 1, 16, false);
    struct Case {
        AudioStreamDescription format;
        long frames;
        const char* expected;
    };
    const Case cases[] = {
        {AudioStreamDescription::float32(48000, 2), 1024,
         "48000 Hz, 2 ch, float32 interleaved, 1024 frames a buffer"},
        {odd, 512, "44100 Hz, 1 ch, int16 non-interleaved, 512 frames a buffer"},
        {withFlags(AudioStreamDescription::signedInteger(48000, 2, 16), true, false), 1024,
         "48000 Hz, 2 ch, int16 interleaved, unreadable, 1024 frames a buffer"},
        {aac(), 1024, "48000 Hz, 2 ch, not linear PCM, 1024 frames a buffer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PCMSampleLayout::summary(c.format, c.frames), c.expected);
    }
}

// Of 1025 recorded levels the oldest 512 are dropped in one go when the history overflows, which
// leaves 513. The first one left has i = 512, and as 512 % 7 is 1 it is -31. Taking a reading
// empties it for that reader alone, and measured() stays true throughout.
TEST(MicLevels, RecordKeepsEachReadersOwnReading) {
    MicLevels levels;
    EXPECT_FALSE(levels.measured());
    for (int i = 0; i < 1024; ++i) levels.record(-20, -30.0F - static_cast<float>(i % 7));
    levels.record(-3, -12);
    const auto history = levels.takeRmsLevels();
    ASSERT_EQ(history.size(), 513u);  // the oldest 512 went at once
    EXPECT_EQ(history.back(), -12);
    EXPECT_EQ(history.front(), -30.0F - static_cast<float>(512 % 7));

    // Taking the loudest peak leaves the meter's peak for the meter.
    EXPECT_EQ(levels.takeLoudest(), -3);
    EXPECT_FALSE(levels.takeLoudest());
    EXPECT_EQ(levels.takeMeterPeak(), -3);
    EXPECT_FALSE(levels.takeMeterPeak());
    EXPECT_TRUE(levels.takeBuffered());
    EXPECT_FALSE(levels.takeBuffered());
    EXPECT_TRUE(levels.measured());

    // Digital silence is a buffer and a peak, but no RMS level.
    levels.record(-kInf, -kInf);
    EXPECT_TRUE(levels.takeRmsLevels().empty());
    EXPECT_EQ(levels.takeLoudest(), -kInf);
    EXPECT_EQ(levels.takeMeterPeak(), -kInf);
    EXPECT_TRUE(levels.takeBuffered());

    levels.record(-6, -10);
    levels.clearReadings();
    EXPECT_FALSE(levels.takeLoudest());
    EXPECT_FALSE(levels.takeMeterPeak());
    EXPECT_TRUE(levels.takeRmsLevels().empty());
    EXPECT_TRUE(levels.takeBuffered());
    EXPECT_TRUE(levels.measured());
}

// A tenth of the count, rounded down, is dropped at each end of the sorted levels. With 25 levels
// that is 2, so 0 and -1 go at the top, -23 and -24 at the bottom, leaving -22 to -2. With 9
// levels nothing is dropped, and no levels give no range.
TEST(MicLevels, MiddleRangeDropsTheOuterTenths) {
    std::vector<float> levels;
    for (int i = 0; i < 25; ++i) levels.push_back(static_cast<float>(-i));
    EXPECT_EQ(MicLevels::middleRange(levels), (LevelRange{-22, -2}));
    EXPECT_EQ(MicLevels::middleRange({-5, -1, -9, -3, -7, -2, -8, -4, -6}), (LevelRange{-9, -1}));
    EXPECT_FALSE(MicLevels::middleRange({}));
}

// Multiplies whole numbers before dividing, so that tick(15) is exactly 3.0. Adding up 0.2 would
// gather rounding errors and could miss the limits the tests aim at.
double tick(int k) {
    return k * 200 / 1000.0;
}

// No level counts as quiet. The 15 feeds from 0 to 2.8 s are too short for the hold and the one at
// 3.0 s reaches it. Levels of -57 and -59 lie between the thresholds and keep whichever state was
// there before, so leaving silence takes a louder level than staying out of it.
TEST(SilenceTracker, SilentAfterTheHoldUntilSoundReturns) {
    SilenceTracker tracker;
    int k = 0;
    for (; k < 15; ++k) EXPECT_FALSE(tracker.feed(std::nullopt, tick(k))) << tick(k);
    EXPECT_TRUE(tracker.feed(std::nullopt, tick(k++)));  // 3.0 s
    EXPECT_TRUE(tracker.feed(-57, tick(k++)));           // between the thresholds: still silent
    EXPECT_FALSE(tracker.feed(-54, tick(k++)));          // sound
    EXPECT_FALSE(tracker.isSilent);

    // Once sound is back, a level between the thresholds keeps it alive.
    const int heard = k;
    // Twenty feeds span four seconds, longer than the hold, so the tracker would turn silent here
    // if -59 counted as quiet.
    for (; k < heard + 20; ++k) EXPECT_FALSE(tracker.feed(-59, tick(k)));

    // A level just below quietBelow does not count as sound.
    SilenceTracker quiet;
    EXPECT_FALSE(quiet.feed(-70, 0));
    EXPECT_TRUE(quiet.feed(-61, 3.0));
}

// The range of the hum spans 2 dB and its lower end is loud enough, so a stretch begins at the
// first feed and counts as noise from 2.0 s on.
TEST(NoiseTracker, NoisyAfterASteadyLoudStretch) {
    const LevelRange hum{-20, -18};
    NoiseTracker tracker;
    int k = 0;
    for (; k < 10; ++k) EXPECT_FALSE(tracker.feed(hum, tick(k))) << tick(k);
    EXPECT_TRUE(tracker.feed(hum, tick(k++)));  // 2.0 s after the first feed
    // The readings stop: noisy while at most 0.5 s have passed since the last one.
    EXPECT_TRUE(tracker.feed(std::nullopt, tick(k++)));
    EXPECT_TRUE(tracker.feed(std::nullopt, tick(k++)));
    // The last reading came at 2.0 s. The feeds at 2.2 and 2.4 s are within half a second of it,
    // this one at 2.6 s is not, and the tracker goes back to its initial state.
    EXPECT_FALSE(tracker.feed(std::nullopt, tick(k++)));
    EXPECT_EQ(tracker, NoiseTracker{});

    // A lower end at the threshold is not loud.
    NoiseTracker edge;
    EXPECT_FALSE(edge.feed(hum, 0));
    EXPECT_FALSE(edge.feed(LevelRange{-24, -22}, 0.2));
    // The reading that was not loud also ended the stretch begun at 0, so later hum has to last
    // the full time again.
    EXPECT_FALSE(edge.since);

    // A reading that widens the spread past 3 dB begins a new stretch from itself.
    NoiseTracker wide;
    for (k = 0; k <= 10; ++k) wide.feed(hum, tick(k));
    ASSERT_TRUE(wide.isNoisy);
    EXPECT_FALSE(wide.feed(LevelRange{-22, -19}, tick(11)));  // -22 ... -18 would span 4 dB
    EXPECT_EQ(wide.since, tick(11));
    EXPECT_EQ(wide.low, -22);
    EXPECT_EQ(wide.high, -19);
    // Readings within the spread keep the stretch and its edges.
    EXPECT_FALSE(wide.feed(LevelRange{-21, -19.5F}, tick(12)));
    // The range from -21 to -19.5 lies inside -22 to -19, so the start does not move. The stretch
    // is only 0.2 s old, hence not noisy yet.
    EXPECT_EQ(wide.since, tick(11));
}

}  // namespace
}  // namespace kiv::recorder
