/*
 * Checks how audio buffers are built from floats, described as text and read back as interleaved
 * floats. The reading test builds its input with rawBuffer, which sets format, plane bytes and
 * frame count independently, so a case can also make them disagree. Each buffer then goes to
 * interleavedFloats, which gives either samples scaled to the range from -1 to 1 or an empty
 * result.
 */
#include "kiv/media/audio_sample_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kiv::media {
namespace {

TEST(AudioSampleBuffer, FloatsKeepTheirSamplesAndLastTheirFrames) {
    std::vector<float> samples{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    auto buffer = AudioSampleBuffer::fromFloats(samples, 2, 48000, foundation::MediaTime::make(1, 2));
    EXPECT_EQ(buffer.frameCount, 3);
    ASSERT_EQ(buffer.planes.size(), 1u);
    ASSERT_EQ(buffer.planes[0].size(), samples.size() * sizeof(float));
    // Index 4 is the first channel of the third frame, so this also shows that the samples stay
    // interleaved in a single plane.
    EXPECT_EQ(reinterpret_cast<const float*>(buffer.planes[0].data())[4], 1.0f);
    // The start of 1/2 s is 24000 frames at 48000 Hz, and the 3 frames bring the end to
    // 24003/48000.
    EXPECT_EQ(buffer.endTime(), foundation::MediaTime::make(24003, 48000));
    EXPECT_EQ(buffer.format.bytesPerFrame, 8u);
    EXPECT_EQ(buffer.format.planeCount(), 1u);
}

TEST(AudioSampleBuffer, DescribesItsFormat) {
    EXPECT_EQ(describeAudioFormat(AudioStreamDescription::float32(48000, 2)),
              "2 ch, 48000 Hz, float32 interleaved");
    auto planar = AudioStreamDescription::signedInteger(44100, 2, 16, false);
    // In planar audio bytesPerFrame counts one plane only: 2 bytes here for two channels, against
    // 8 for the interleaved stereo floats above.
    EXPECT_EQ(planar.bytesPerFrame, 2u);
    EXPECT_EQ(planar.planeCount(), 2u);
    EXPECT_EQ(describeAudioFormat(planar), "2 ch, 44100 Hz, int16 non-interleaved");
    AudioStreamDescription aac;
    aac.formatId = kAacFormat;
    aac.channelsPerFrame = 1;
    aac.sampleRate = 48000;
    EXPECT_EQ(describeAudioFormat(aac), "1 ch, 48000 Hz, aac ");
}

// Copies the planes as given and checks nothing, so the caller can pair them with a frame count or
// a format they do not fit.
AudioSampleBuffer rawBuffer(AudioStreamDescription format, std::vector<std::vector<uint8_t>> planes,
                            int64_t frames) {
    AudioSampleBuffer buffer;
    buffer.format = format;
    for (const auto& plane : planes) {
        buffer.planes.emplace_back(plane.size());
        // An empty vector's data() may be null, and memcpy must not get a null pointer even for
        // zero bytes.
        if (!plane.empty()) std::memcpy(buffer.planes.back().data(), plane.data(), plane.size());
    }
    buffer.frameCount = frames;
    return buffer;
}

TEST(AudioSampleBuffer, ReadsEveryLinearPcmLayoutAsInterleavedFloats) {
    auto s16 = AudioStreamDescription::signedInteger(48000, 2, 16);
    auto s16Big = s16;
    s16Big.isBigEndian = true;
    auto s24Planar = AudioStreamDescription::signedInteger(48000, 2, 24, false);
    auto u8 = AudioStreamDescription::signedInteger(48000, 1, 8);
    u8.isSignedInteger = false;
    // 20 significant bits in 3 bytes, in the low bits or the high bits.
    auto low20 = AudioStreamDescription::signedInteger(48000, 1, 24);
    low20.bitsPerChannel = 20;
    // Both hold 20 bits in 3 little-endian bytes. Low: 0x020000 / 2^19 = 0.25. High: 0x400000
    // loses its 4 padding bits, giving 0x040000 / 2^19 = 0.5.
    auto high20 = low20;
    high20.isAlignedHigh = true;
    auto f64 = AudioStreamDescription::float32(48000, 1);
    f64.bitsPerChannel = 64;
    f64.bytesPerFrame = 8;
    std::vector<uint8_t> halfAsDouble(8);
    const double half = 0.5;
    std::memcpy(halfAsDouble.data(), &half, 8);

    struct Case {
        std::string name;
        AudioSampleBuffer buffer;
        std::vector<float> expected;
    };
    // Signed samples are divided by half their range: 0x4000 / 32768 = 0.5, and 0xC00000 as a
    // negative 24-bit number / 8388608 = -0.5. Unsigned bytes are centred on 128 first: (0xC0 -
    // 128) / 128 = 0.5.
    const std::vector<Case> cases{
        {"s16 little-endian", rawBuffer(s16, {{0x00, 0x40, 0x00, 0x80}}, 1), {0.5f, -1.0f}},
        {"s16 big-endian", rawBuffer(s16Big, {{0x40, 0x00, 0x80, 0x00}}, 1), {0.5f, -1.0f}},
        {"s24 planar", rawBuffer(s24Planar, {{0x00, 0x00, 0xC0}, {0x00, 0x00, 0x20}}, 1), {-0.5f, 0.25f}},
        {"u8", rawBuffer(u8, {{0x80, 0x00, 0xC0}}, 3), {0.0f, -1.0f, 0.5f}},
        {"20 bits aligned low", rawBuffer(low20, {{0x00, 0x00, 0x02}}, 1), {0.25f}},
        {"20 bits aligned high", rawBuffer(high20, {{0x00, 0x00, 0x40}}, 1), {0.5f}},
        {"float64", rawBuffer(f64, {halfAsDouble}, 1), {0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto floats = interleavedFloats(c.buffer);
        ASSERT_TRUE(floats);
        // Exact comparison works because each expected value is a power of two or zero, which a
        // float holds without rounding.
        EXPECT_EQ(*floats, c.expected);
    }

    AudioSampleBuffer compressed = rawBuffer(s16, {{0, 0, 0, 0}}, 1);
    compressed.format.formatId = kAacFormat;
    AudioSampleBuffer invalid = rawBuffer(s16, {{0, 0, 0, 0}}, 1);
    invalid.valid = false;
    // Each entry breaks one condition. Two stereo 16-bit frames need 8 bytes but the plane has 4,
    // and planar stereo needs two planes but gets one, though that one is long enough for its
    // frame.
    const std::vector<std::pair<std::string, AudioSampleBuffer>> refused{
        {"compressed", compressed},
        {"marked invalid", invalid},
        {"planes shorter than their frames", rawBuffer(s16, {{0, 0, 0, 0}}, 2)},
        {"a plane missing", rawBuffer(s24Planar, {{0, 0, 0}}, 1)},
    };
    for (const auto& [name, buffer] : refused) EXPECT_FALSE(interleavedFloats(buffer)) << name;
}

}  // namespace
}  // namespace kiv::media
