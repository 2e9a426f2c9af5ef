/*
 * Describes PCM sample layouts, wraps interleaved floats in a sample buffer, and converts linear
 * PCM buffers back to interleaved floats. The format travels with the bytes: bytesPerFrame counts
 * what one frame takes in a single plane, and the reader derives each sample's width and position
 * from it. The reader checks format and plane sizes once, up front, and the per-sample helpers
 * rely on those checks. A separate function turns a format into readable text.
 */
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
    // Counted per plane: stereo takes 8 bytes interleaved, but 4 in each plane when every channel
    // has its own.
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
    // Assumes samples of whole bytes: 24-bit stereo gives 6 interleaved, or 3 per plane.
    format.bytesPerFrame = (interleaved ? channels : 1) * (bits / 8);
    format.sampleRate = sampleRate;
    return format;
}

AudioSampleBuffer AudioSampleBuffer::fromFloats(std::span<const float> samples, uint32_t channels, double sampleRate,
                                                const foundation::MediaTime& presentationTime, SampleClock clock) {
    AudioSampleBuffer buffer;
    buffer.format = AudioStreamDescription::float32(sampleRate, channels);
    // A trailing partial frame is dropped: 5 samples in 2 channels make 2 frames, so 16 bytes are
    // copied. Zero channels give zero frames rather than a division by zero.
    buffer.frameCount = channels == 0 ? 0 : int64_t(samples.size() / channels);
    buffer.planes.emplace_back(size_t(buffer.frameCount) * channels * sizeof(float));
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!buffer.planes.front().empty())
        std::memcpy(buffer.planes.front().data(), samples.data(), buffer.planes.front().size());
    buffer.presentationTime = presentationTime;
    buffer.duration = foundation::MediaTime::make(buffer.frameCount, int32_t(std::lround(sampleRate)));
    buffer.clock = clock;
    return buffer;
}

namespace {

// One sample's bytes as an unsigned integer of the stored byte order.
uint64_t loadBytes(const std::byte* p, uint32_t bytes, bool bigEndian) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        // The most significant byte goes in first, so little-endian samples are read from their
        // end: 34 12 becomes 0x1234.
        const auto byte = static_cast<uint64_t>(p[bigEndian ? i : bytes - 1 - i]);
        value = value << 8 | byte;
    }
    return value;
}

// The caller has already limited integers to 1 to 4 bytes with at least one significant bit;
// otherwise a shift below could reach 64, which is undefined.
float sampleValue(const std::byte* p, const AudioStreamDescription& f, uint32_t bytes) {
    const uint64_t raw = loadBytes(p, bytes, f.isBigEndian);
    if (f.isFloat) {
        if (bytes == 4) {
            const auto bits = static_cast<uint32_t>(raw);
            float value = 0;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        double value = 0;
        std::memcpy(&value, &raw, sizeof value);
        return static_cast<float>(value);
    }
    // Integers: bring the significant bits to the top of 64, so every width scales alike.
    const uint32_t width = bytes * 8;
    uint64_t top = raw << (64 - width);
    // A low-aligned sample still has its padding on top: 24 bits in 4 bytes move up 8 more.
    if (!f.isAlignedHigh && f.bitsPerChannel < width) top <<= (width - f.bitsPerChannel);
    top &= ~((uint64_t{1} << (64 - f.bitsPerChannel)) - 1);  // bits below the significant ones
    if (!f.isSignedInteger) top ^= uint64_t{1} << 63;  // offset binary to two's complement
    // Dividing by 2^63 maps full scale to -1 to 1: signed 16-bit 0x4000 becomes 2^62, hence 0.5,
    // and unsigned 8-bit 0x80 becomes 0.
    return static_cast<float>(static_cast<double>(static_cast<int64_t>(top)) / 9223372036854775808.0);
}

}  // namespace

// Returns nullopt for a layout it cannot read, but an empty vector for a readable buffer of zero
// frames.
std::optional<std::vector<float>> interleavedFloats(const AudioSampleBuffer& buffer) {
    const AudioStreamDescription& f = buffer.format;
    if (!buffer.valid || !f.isLinearPcm() || f.channelsPerFrame == 0 || buffer.frameCount < 0)
        return std::nullopt;
    const uint32_t channelsPerPlane = f.isNonInterleaved ? 1 : f.channelsPerFrame;
    if (f.bytesPerFrame == 0 || f.bytesPerFrame % channelsPerPlane != 0) return std::nullopt;
    // The container size, which may exceed the significant bits: stereo with 8 bytes per
    // interleaved frame has 4 per sample, even if only 24 bits count.
    const uint32_t bytes = f.bytesPerFrame / channelsPerPlane;
    if (f.isFloat ? (f.bitsPerChannel != bytes * 8 || (bytes != 4 && bytes != 8))
                  : (bytes < 1 || bytes > 4 || f.bitsPerChannel == 0 || f.bitsPerChannel > bytes * 8))
        return std::nullopt;
    // The loop below indexes planes by channel, so their number must match the format first.
    if (buffer.planes.size() != f.planeCount()) return std::nullopt;
    const auto frames = static_cast<size_t>(buffer.frameCount);
    for (const auto& plane : buffer.planes)
        if (plane.size() < frames * f.bytesPerFrame) return std::nullopt;

    const size_t channels = f.channelsPerFrame;
    std::vector<float> out(frames * channels);
    for (size_t c = 0; c < channels; ++c) {
        const std::byte* plane = buffer.planes[f.isNonInterleaved ? c : 0].data();
        // Interleaved channels share plane 0 and differ by their start: channel 1 of 16-bit stereo
        // begins at byte 2.
        const size_t first = f.isNonInterleaved ? 0 : c * bytes;
        for (size_t i = 0; i < frames; ++i)
            out[i * channels + c] = sampleValue(plane + i * f.bytesPerFrame + first, f, bytes);
    }
    return out;
}

// Gives text such as "2 ch, 48000 Hz, float32 interleaved"; formats other than linear PCM show
// their four-character code instead.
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
