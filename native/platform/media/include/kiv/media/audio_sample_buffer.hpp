#pragma once
// A block of sound as capture hands it out and as the readers and writers of sound take it: the
// format of its samples, the sample bytes (one interleaved plane or one plane per channel), the
// number of frames, and when it plays.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/media_time.hpp"

namespace kiv::media {

inline constexpr uint32_t kLinearPcmFormat = foundation::fourCharCode("lpcm");
inline constexpr uint32_t kAacFormat = foundation::fourCharCode("aac ");

// The format of a stream of sound samples. For linear PCM every field applies; for a compressed
// format only the identifier, channels and rate (and the bytes, when the frames have a fixed size).
struct AudioStreamDescription {
    uint32_t formatId = kLinearPcmFormat;
    bool isFloat = false;           // IEEE floats; otherwise integers
    bool isSignedInteger = false;   // integers are signed (unsigned otherwise)
    bool isBigEndian = false;       // samples are big-endian (little-endian otherwise)
    bool isNonInterleaved = false;  // one plane per channel (one interleaved plane otherwise)
    bool isAlignedHigh = false;     // samples narrower than their bytes sit in the high bits
    // Bytes of one frame in one plane: all channels when interleaved, one channel otherwise.
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    double sampleRate = 0;

    bool isLinearPcm() const { return formatId == kLinearPcmFormat; }
    // Planes a buffer of this format carries.
    uint32_t planeCount() const { return isNonInterleaved ? channelsPerFrame : 1; }

    // Native-endian 32-bit float samples.
    static AudioStreamDescription float32(double sampleRate, uint32_t channels, bool interleaved = true);
    // Little-endian signed integers of `bits` (16, 24 or 32) packed in bits / 8 bytes.
    static AudioStreamDescription signedInteger(double sampleRate, uint32_t channels, uint32_t bits,
                                                bool interleaved = true);

    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

// Which clock a buffer's times are on: the media timeline of a file, or the host clock (the
// monotonic clock capture stamps with).
enum class SampleClock { media, host };

struct AudioSampleBuffer {
    AudioStreamDescription format;
    // One plane when interleaved, one per channel otherwise; each holds frameCount frames.
    std::vector<std::vector<std::byte>> planes;
    int64_t frameCount = 0;
    foundation::MediaTime presentationTime = foundation::MediaTime::invalid();
    foundation::MediaTime duration = foundation::MediaTime::invalid();
    SampleClock clock = SampleClock::media;
    // False for a buffer capture marked as unusable (its samples are not to be read).
    bool valid = true;

    // The buffer's end: presentation time plus duration.
    foundation::MediaTime endTime() const { return presentationTime + duration; }

    // An interleaved float32 buffer holding a copy of `samples` (frames × channels values), stamped
    // at `presentationTime` with the duration of its frames at `sampleRate`.
    static AudioSampleBuffer fromFloats(std::span<const float> samples, uint32_t channels, double sampleRate,
                                        const foundation::MediaTime& presentationTime,
                                        SampleClock clock = SampleClock::media);
};

// The buffer's samples as native float32, interleaved: frameCount × channels values, integers scaled
// to [-1, 1). Reads any linear PCM layout: float of 32 or 64 bits, signed or unsigned integers of 8
// to 32 bits in 1 to 4 bytes (aligned high or low), either byte order, interleaved or not. Nothing for
// a compressed or unreadable format, an invalid buffer, or planes holding fewer bytes than their
// frames need.
std::optional<std::vector<float>> interleavedFloats(const AudioSampleBuffer& buffer);

// "<channels> ch, <rate> Hz, <encoding>" for diagnostics, e.g. "2 ch, 48000 Hz, float32 interleaved".
std::string describeAudioFormat(const AudioStreamDescription& format);

}  // namespace kiv::media
