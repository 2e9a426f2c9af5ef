#pragma once
// Converting 32-bit float sound from one rate, channel count and layout to another, pulling its input
// block by block from a callback: the caller asks for a block of output and the converter asks the
// callback for as much input as that takes, until the input says it has ended and everything the
// converter still holds has come out.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kiv/foundation/result.hpp"

namespace kiv::media {

struct PcmFormat {
    double sampleRate = 0;
    int32_t channels = 0;
    bool interleaved = false;  // one buffer of frames in turn, or one buffer per channel
};

// What the input callback gives: `frames` frames in `buffers` (one per channel, or the one
// interleaved buffer), or nothing at the end of the input.
struct PcmInputBlock {
    std::span<float* const> buffers;
    uint32_t frames = 0;  // 0: the input has ended
};

// What a conversion call gave.
struct PcmConverted {
    uint32_t frames = 0;  // frames placed in the output
    bool ended = false;   // the input has ended and nothing is left (this call's frames still count)
};

class PcmConverter {
  public:
    // Nothing when the conversion cannot be set up (no channels, a rate that is not a positive
    // whole-enough number, formats the resampler refuses). A mono input going to two channels is
    // copied to both; a count above two going to fewer channels is mixed down.
    static std::unique_ptr<PcmConverter> make(const PcmFormat& from, const PcmFormat& to);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    const PcmFormat& inputFormat() const { return from_; }
    const PcmFormat& outputFormat() const { return to_; }
    // Whether the output has fewer channels than the input.
    bool downmix() const { return to_.channels < from_.channels; }

    // Fills `output` (in the output format) with up to `capacity` frames and tells how many came and
    // whether the conversion has ended; a sentence when the resampler fails. The callback's `wanted`
    // is the frame count the converter would like; it may give fewer (not more than its buffers hold).
    foundation::Result<PcmConverted> convert(std::span<float* const> output, uint32_t capacity,
                                             const std::function<PcmInputBlock(uint32_t wanted)>& input);

  private:
    struct State;
    PcmConverter(PcmFormat from, PcmFormat to, std::unique_ptr<State> state);
    PcmFormat from_;
    PcmFormat to_;
    std::unique_ptr<State> state_;
    bool inputEnded_ = false;
    bool ended_ = false;
};

}  // namespace kiv::media
