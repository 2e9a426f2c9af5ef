/*
 * Measures peak and RMS levels straight from the bytes of PCM buffers and describes their format
 * in words. make turns a stream description into a sample kind and, for integers, a full-scale
 * divisor, or refuses it; levels then decodes one plane with that layout, and levelDecibels
 * combines the planes of a buffer. The text summary asks make as well, so it calls a format
 * unreadable exactly when no levels can be taken from it.
 */
#include "kiv/recorder/audio/pcm_sample_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kiv::recorder {
namespace {

// One NaN would otherwise carry through the sum of squares and ruin the level of the whole plane.
float finiteOrZero(float value) {
    return std::isfinite(value) ? value : 0.0F;
}

// Samples are little-endian; assembling the bytes keeps that true whatever the host's order.
uint32_t littleEndian(const std::byte* bytes, int count) {
    uint32_t value = 0;
    // The first byte is the lowest: 0x34 followed by 0x12 gives 0x1234. The result is unsigned, so
    // callers cast it to get the sign.
    for (int i = 0; i < count; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

float decibels(float linear) {
    return linear > 0 ? 20.0F * std::log10(linear) : -std::numeric_limits<float>::infinity();
}

}  // namespace

std::optional<PCMSampleLayout> PCMSampleLayout::make(const media::AudioStreamDescription& format) {
    if (!format.isLinearPcm() || format.isBigEndian) return std::nullopt;
    // A non-interleaved frame covers one channel, an interleaved one all of them: 4 bytes a frame
    // with 2 channels means 2-byte samples. The lower limit of 1 prevents a division by zero.
    const uint32_t channels = format.isNonInterleaved ? 1 : std::max<uint32_t>(format.channelsPerFrame, 1);
    // The size comes from the space a sample occupies, not from bitsPerChannel, so 24-bit samples
    // stored in 4 bytes take the 32-bit path.
    const uint32_t bytes = format.bytesPerFrame / channels;
    if (format.isFloat) {
        if (bytes == 4) return float32();
        if (bytes == 8) return float64();
        return std::nullopt;
    }
    // Unsigned samples have their silence at mid-scale, so reading them as signed would give false
    // levels.
    if (!format.isSignedInteger) return std::nullopt;
    switch (bytes) {
        case 2:
            return int16();
        case 3:
            return int24();
        case 4: {
            // Samples narrower than 32 bits sit in the low bits unless the format says they are
            // aligned high, in which case the word is a full-scale 32-bit value.
            const uint32_t bits = format.bitsPerChannel;
            const bool lowBits = bits >= 1 && bits <= 31 && !format.isAlignedHigh;
            // Full scale is 2 to the power of bits - 1. For 24 bits that is 8388608, so a stored
            // 4194304 reads as 0.5; dividing by 2147483648 instead would make it about 48 dB too
            // quiet.
            return int32(lowBits ? std::ldexp(1.0F, static_cast<int>(bits) - 1) : 2147483648.0F);
        }
        default:
            return std::nullopt;
    }
}

int PCMSampleLayout::bytesPerSample() const {
    switch (kind_) {
        case Kind::float32:
            return 4;
        case Kind::float64:
            return 8;
        case Kind::int16:
            return 2;
        case Kind::int24:
            return 3;
        case Kind::int32:
            return 4;
    }
    return 4;
}

// Interleaved channels are measured together as one run of samples. Bytes left over after the last
// whole sample are ignored, and a plane without a whole sample yields default levels.
PCMSampleLayout::Levels PCMSampleLayout::levels(std::span<const std::byte> bytes) const {
    const auto size = static_cast<std::size_t>(bytesPerSample());
    const std::size_t count = bytes.size() / size;
    if (count == 0) return {};
    float peak = 0;
    double sumOfSquares = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::byte* sample = bytes.data() + i * size;
        float value = 0;
        switch (kind_) {
            case Kind::float32: {
                float raw = 0;
                // Copying the bytes avoids reading a float through a pointer that may not be
                // aligned for it.
                std::memcpy(&raw, sample, sizeof raw);
                value = finiteOrZero(raw);
                break;
            }
            case Kind::float64: {
                double raw = 0;
                std::memcpy(&raw, sample, sizeof raw);
                value = finiteOrZero(static_cast<float>(raw));
                break;
            }
            case Kind::int16:
                value = static_cast<float>(static_cast<int16_t>(littleEndian(sample, 2))) / scale_;
                break;
            // The bytes 00 00 80 become 0x80000000, or -2147483648, so the shifted value spans the
            // full 32-bit range.
            case Kind::int24:
                // The three bytes fill the upper 24 bits of a 32-bit word, which carries the sign.
                value = static_cast<float>(static_cast<int32_t>(littleEndian(sample, 3) << 8)) / scale_;
                break;
            case Kind::int32:
                value = static_cast<float>(static_cast<int32_t>(littleEndian(sample, 4))) / scale_;
                break;
        }
        value = std::fabs(value);
        peak = std::max(peak, value);
        // Summed in double, because a float total would lose the small squares of quiet samples as
        // it grows.
        sumOfSquares += static_cast<double>(value) * value;
    }
    return {peak, static_cast<float>(sumOfSquares / static_cast<double>(count))};
}

// Empty when the buffer is invalid, has no planes or has a format that make refuses. Planes
// without bytes are skipped and not counted; if all are empty, both figures are negative infinity.
std::optional<PCMSampleLayout::Decibels> PCMSampleLayout::levelDecibels(
    const media::AudioSampleBuffer& buffer) {
    if (!buffer.valid) return std::nullopt;
    const auto layout = make(buffer.format);
    if (!layout || buffer.planes.empty()) return std::nullopt;
    float peak = 0;
    double sumOfMeanSquares = 0;
    int measured = 0;
    for (const auto& plane : buffer.planes) {
        if (plane.empty()) continue;
        const Levels levels = layout->levels(plane);
        peak = std::max(peak, levels.peak);
        sumOfMeanSquares += levels.meanSquare;
        ++measured;
    }
    // Planes are averaged, so a silent channel of a stereo pair halves the power rather than
    // vanishing from the figure.
    const float rms = measured > 0 ? static_cast<float>(std::sqrt(sumOfMeanSquares / measured)) : 0.0F;
    return Decibels{decibels(peak), decibels(rms)};
}

std::string PCMSampleLayout::summary(const media::AudioStreamDescription& format, long frames) {
    // The rate's fraction is dropped; a rate that is not a finite number shows as 0.
    const double rate = format.sampleRate;
    // The limit keeps the value inside the range of long long, since converting a larger double is
    // undefined.
    const long long wholeRate =
        std::isfinite(rate) && std::fabs(rate) < 9.0e18 ? static_cast<long long>(rate) : 0;
    std::string layout;
    if (format.isLinearPcm()) {
        layout = (format.isFloat ? "float" : "int") + std::to_string(format.bitsPerChannel) +
                 (format.isNonInterleaved ? " non-interleaved" : " interleaved");
        if (!make(format)) layout += ", unreadable";
    } else {
        layout = "not linear PCM";
    }
    // A typical result reads "48000 Hz, 2 ch, float32 interleaved, 480 frames a buffer".
    return std::to_string(wholeRate) + " Hz, " + std::to_string(format.channelsPerFrame) + " ch, " + layout +
           ", " + std::to_string(frames) + " frames a buffer";
}

}  // namespace kiv::recorder
