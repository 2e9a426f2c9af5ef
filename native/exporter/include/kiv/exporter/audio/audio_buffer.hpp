#pragma once
// A block of float samples in one AudioFormat: one buffer per channel, or one interleaved buffer,
// with a capacity and the number of frames it holds now.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiv/exporter/audio/audio_formats.hpp"

namespace kiv::exporter {

class AudioBuffer {
  public:
    // None when the capacity is 0.
    static std::optional<AudioBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    AudioBuffer(AudioBuffer&&) noexcept = default;
    AudioBuffer& operator=(AudioBuffer&&) noexcept = default;
    AudioBuffer(const AudioBuffer&) = delete;
    AudioBuffer& operator=(const AudioBuffer&) = delete;

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return capacity_; }
    uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }

    // The buffers: one per channel, or the one interleaved buffer.
    std::span<float* const> buffers() const { return buffers_; }
    float* buffer(size_t index) const { return buffers_[index]; }

  private:
    AudioBuffer(const AudioFormat& format, uint32_t capacity);
    AudioFormat format_;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    std::vector<float> storage_;  // moving a vector keeps its memory, so buffers_ stays valid
    std::vector<float*> buffers_;
};

}  // namespace kiv::exporter
