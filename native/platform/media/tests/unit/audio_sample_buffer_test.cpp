#include "kiv/media/audio_sample_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::media {
namespace {

TEST(AudioSampleBuffer, FloatsKeepTheirSamplesAndLastTheirFrames) {
    std::vector<float> samples{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    auto buffer = AudioSampleBuffer::fromFloats(samples, 2, 48000, foundation::MediaTime::make(1, 2));
    EXPECT_EQ(buffer.frameCount, 3);
    ASSERT_EQ(buffer.planes.size(), 1u);
    ASSERT_EQ(buffer.planes[0].size(), samples.size() * sizeof(float));
    EXPECT_EQ(reinterpret_cast<const float*>(buffer.planes[0].data())[4], 1.0f);
    EXPECT_EQ(buffer.endTime(), foundation::MediaTime::make(24003, 48000));
    EXPECT_EQ(buffer.format.bytesPerFrame, 8u);
    EXPECT_EQ(buffer.format.planeCount(), 1u);
}

TEST(AudioSampleBuffer, DescribesItsFormat) {
    EXPECT_EQ(describeAudioFormat(AudioStreamDescription::float32(48000, 2)), "2 ch, 48000 Hz, float32 interleaved");
    auto planar = AudioStreamDescription::signedInteger(44100, 2, 16, false);
    EXPECT_EQ(planar.bytesPerFrame, 2u);
    EXPECT_EQ(planar.planeCount(), 2u);
    EXPECT_EQ(describeAudioFormat(planar), "2 ch, 44100 Hz, int16 non-interleaved");
    AudioStreamDescription aac;
    aac.formatId = kAacFormat;
    aac.channelsPerFrame = 1;
    aac.sampleRate = 48000;
    EXPECT_EQ(describeAudioFormat(aac), "1 ch, 48000 Hz, aac ");
}

}  // namespace
}  // namespace kiv::media
