// The one sample type of the audio side and its channel layout bytes.
#include <gtest/gtest.h>

#include "kiv/exporter/audio/audio_buffer.hpp"
#include "kiv/exporter/audio/audio_formats.hpp"
#include "kiv/exporter/audio/audio_source.hpp"

namespace kiv::exporter {
namespace {

// The first four bytes depend on the channel count and the other 28 must be zero. Zero channels
// still gives a full block of 32 bytes.
TEST(AudioFormats, LayoutDataBytes) {
    const std::vector<std::pair<uint32_t, std::array<uint8_t, 4>>> cases{
        {1, {0x01, 0x00, 0x64, 0x00}}, {2, {0x02, 0x00, 0x65, 0x00}}, {6, {0x06, 0x00, 0x93, 0x00}},
        {0, {0x00, 0x00, 0x93, 0x00}}, {3, {0x03, 0x00, 0x93, 0x00}},
    };
    for (const auto& [channels, head] : cases) {
        SCOPED_TRACE(channels);
        const ChannelLayoutData data = AudioFormats::layoutData(channels);
        ASSERT_EQ(data.size(), 32u);
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(data[i], i < 4 ? head[i] : 0) << "byte " << i;
    }
}

// Both factories follow the same rules and differ only in the interleaved flag, so one body checks
// them through a function pointer.
TEST(AudioFormats, ProcessingAndInterleavedFormats) {
    for (const bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved);
        const auto make = interleaved ? AudioFormats::interleaved : AudioFormats::processing;
        const auto six = make(44100, 6);
        ASSERT_TRUE(six);
        EXPECT_EQ(six->channels, 6u);
        EXPECT_EQ(six->sampleRate, 44100);
        EXPECT_EQ(six->interleaved, interleaved);
        // Above two channels the layout tag is needed, and it carries the channel count in its low
        // bits; mono and stereo go without one.
        EXPECT_EQ(six->layoutTag, kAudioChannelLayoutTagDiscreteInOrder | 6);
        for (uint32_t channels : {1u, 2u}) {
            const auto format = make(48000, channels);
            ASSERT_TRUE(format);
            EXPECT_FALSE(format->layoutTag);
        }
        // What the platform layer refuses: no channel, no usable rate.
        EXPECT_FALSE(make(48000, 0));
        EXPECT_FALSE(make(0, 2));
        EXPECT_FALSE(make(-1, 2));
        // NaN compares false with everything, so a plain check for rate <= 0 would let it through.
        EXPECT_FALSE(make(std::numeric_limits<double>::quiet_NaN(), 2));
    }
}

// The channel layout is the optional entry: stereo has 7 entries without it, three channels have 8
// with it.
TEST(AudioFormats, FloatWAVSettings) {
    const FloatWAVSettings stereo = AudioFormats::floatWAVSettings(48000, 2);
    EXPECT_EQ(stereo.entryCount(), 7);
    EXPECT_EQ(stereo.formatID, 0x6C70636Du);
    EXPECT_EQ(stereo.sampleRate, 48000);
    EXPECT_EQ(stereo.channels, 2u);
    EXPECT_EQ(stereo.bitDepth, 32);
    EXPECT_TRUE(stereo.isFloat);
    EXPECT_FALSE(stereo.isBigEndian);
    EXPECT_FALSE(stereo.isNonInterleaved);
    EXPECT_FALSE(stereo.channelLayout);
    const FloatWAVSettings three = AudioFormats::floatWAVSettings(48000, 3);
    EXPECT_EQ(three.entryCount(), 8);
    ASSERT_TRUE(three.channelLayout);
    EXPECT_EQ(*three.channelLayout, AudioFormats::layoutData(3));
}

TEST(AudioBuffer, PlanarAndInterleavedStorage) {
    auto planar = AudioBuffer::make(*AudioFormats::processing(48000, 3), 16);
    ASSERT_TRUE(planar);
    ASSERT_EQ(planar->buffers().size(), 3u);
    // The channels lie one after another in a single allocation, each 16 frames long.
    EXPECT_EQ(planar->buffer(1), planar->buffer(0) + 16);
    // A length beyond the capacity is cut to it: 99 becomes 16.
    planar->setFrameLength(99);
    EXPECT_EQ(planar->frameLength(), 16u);
    // Moving keeps the channel pointers valid.
    float* first = planar->buffer(0);
    // The samples must stay where they are when the buffer object moves, or pointers taken earlier
    // would dangle.
    AudioBuffer moved = std::move(*planar);
    EXPECT_EQ(moved.buffer(0), first);

    auto interleaved = AudioBuffer::make(*AudioFormats::interleaved(48000, 2), 8);
    ASSERT_TRUE(interleaved);
    // Interleaved channels share one buffer, however many there are.
    EXPECT_EQ(interleaved->buffers().size(), 1u);
    EXPECT_FALSE(AudioBuffer::make(*AudioFormats::processing(48000, 2), 0));
}

// The reasons passed in bring their own full stop, and the description adds none.
TEST(AudioSourceError, Descriptions) {
    EXPECT_EQ(
        AudioSourceError::unreadable("/in/a.wav", "its audio track cannot be decoded to PCM.").description(),
        "Could not read the audio in /in/a.wav: its audio track cannot be decoded to PCM.");
    EXPECT_EQ(AudioSourceError::noAudioTrack("/in/b.mov").description(), "/in/b.mov has no audio track.");
    EXPECT_EQ(AudioSourceError::decodingFailed("the reader stopped.").description(),
              "Decoding the audio failed: the reader stopped.");
}

}  // namespace
}  // namespace kiv::exporter
