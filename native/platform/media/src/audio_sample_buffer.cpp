#include "kiv/media/audio_sample_buffer.hpp"

#include <cmath>
#include <cstring>
#include <cstdio>

namespace kiv::media {

AudioStreamDescription AudioStreamDescription::float32(double sampleRate, uint32_t channels, bool interleaved) {
    AudioStreamDescription format;
    format.isFloat = true;
    format.isNonInterleaved = !interleaved;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = 32;
    format.bytesPerFrame = interleaved ? 4 * channels : 4;
    format.sampleRate = sampleRate;
    return format;
}

AudioStreamDescription AudioStreamDescription::signedInteger(double sampleRate, uint32_t channels, uint32_t bits,
                                                             bool interleaved) {
    AudioStreamDescription format;
    format.isSignedInteger = true;
    format.isNonInterleaved = !interleaved;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = bits;
    format.bytesPerFrame = (interleaved ? channels : 1) * (bits / 8);
    format.sampleRate = sampleRate;
    return format;
}

AudioSampleBuffer AudioSampleBuffer::fromFloats(std::span<const float> samples, uint32_t channels, double sampleRate,
                                                const foundation::MediaTime& presentationTime, SampleClock clock) {
    AudioSampleBuffer buffer;
    buffer.format = AudioStreamDescription::float32(sampleRate, channels);
    buffer.frameCount = channels == 0 ? 0 : int64_t(samples.size() / channels);
    buffer.planes.emplace_back(size_t(buffer.frameCount) * channels * sizeof(float));
    if (!buffer.planes.front().empty())
        std::memcpy(buffer.planes.front().data(), samples.data(), buffer.planes.front().size());
    buffer.presentationTime = presentationTime;
    buffer.duration = foundation::MediaTime::make(buffer.frameCount, int32_t(std::lround(sampleRate)));
    buffer.clock = clock;
    return buffer;
}

std::string describeAudioFormat(const AudioStreamDescription& format) {
    std::string encoding;
    if (!format.isLinearPcm()) {
        encoding = foundation::fourCharCodeText(format.formatId);
    } else {
        encoding = (format.isFloat ? "float" : format.isSignedInteger ? "int" : "uint") +
                   std::to_string(format.bitsPerChannel);
        if (format.isBigEndian) encoding += " big-endian";
        if (format.isAlignedHigh) encoding += " aligned high";
        encoding += format.isNonInterleaved ? " non-interleaved" : " interleaved";
    }
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", format.sampleRate);
    return std::to_string(format.channelsPerFrame) + " ch, " + rate + " Hz, " + encoding;
}

}  // namespace kiv::media
