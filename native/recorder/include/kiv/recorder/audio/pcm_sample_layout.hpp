#pragma once
// How the samples of an uncompressed sound buffer are read, and the one way a captured sound
// buffer is metered: its peak and RMS levels in dB relative to full scale (1.0).
#include <optional>
#include <span>
#include <string>

#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::recorder {

class PCMSampleLayout {
  public:
    enum class Kind {
        float32,  // 4-byte floats
        float64,  // 8-byte floats, read as 4-byte floats
        int16,    // 2-byte signed integers / 32768
        int24,    // 3 packed bytes, signed, / 2^23
        int32,    // 4-byte signed integers / scale()
    };

    // Linear values of one buffer.
    struct Levels {
        float peak = 0;        // the largest absolute sample
        float meanSquare = 0;  // the mean of the squared samples
        bool operator==(const Levels&) const = default;
    };

    // Levels in dB; minus infinity for digital silence.
    struct Decibels {
        float peak = 0;
        float rms = 0;
        bool operator==(const Decibels&) const = default;
    };

    static PCMSampleLayout float32() { return PCMSampleLayout(Kind::float32, 1); }
    static PCMSampleLayout float64() { return PCMSampleLayout(Kind::float64, 1); }
    static PCMSampleLayout int16() { return PCMSampleLayout(Kind::int16, 32768.0F); }
    static PCMSampleLayout int24() { return PCMSampleLayout(Kind::int24, 2147483648.0F); }
    static PCMSampleLayout int32(float scale) { return PCMSampleLayout(Kind::int32, scale); }

    // The layout of a format's samples; none for a compressed format, big-endian samples, unsigned
    // integers or a sample size that is not one of the cases.
    static std::optional<PCMSampleLayout> make(const media::AudioStreamDescription& format);

    Kind kind() const { return kind_; }
    // The divisor that brings an integer sample to full scale 1.0 (1 for floats).
    float scale() const { return scale_; }
    int bytesPerSample() const;

    // Reads every whole sample of `bytes` (all channels of an interleaved plane together). A float
    // sample that is infinite or not a number counts as 0; fewer bytes than one sample give (0, 0).
    Levels levels(std::span<const std::byte> bytes) const;

    // Peak over every plane, and the RMS of the planes' mean squares. None for a buffer marked
    // unusable, one without planes, or a format make() rejects.
    static std::optional<Decibels> levelDecibels(const media::AudioSampleBuffer& buffer);

    // One line for the log, for example "48000 Hz, 2 ch, float32 interleaved, 1024 frames a buffer".
    static std::string summary(const media::AudioStreamDescription& format, long frames);

    bool operator==(const PCMSampleLayout&) const = default;

  private:
    PCMSampleLayout(Kind kind, float scale) : kind_(kind), scale_(scale) {}
    Kind kind_;
    float scale_;
};

}  // namespace kiv::recorder
