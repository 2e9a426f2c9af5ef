/*
 * Holds the samples of all channels in one block, with a list of pointers into it: a single
 * pointer for interleaved samples, one per channel otherwise.
 */
#include "kiv/exporter/audio/audio_buffer.hpp"

namespace kiv::exporter {

std::optional<AudioBuffer> AudioBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    if (frameCapacity == 0 || format.channels == 0) return std::nullopt;
    return AudioBuffer(format, frameCapacity);
}

AudioBuffer::AudioBuffer(const AudioFormat& format, uint32_t capacity)
    : format_(format), capacity_(capacity), storage_(size_t(capacity) * format.channels) {
    if (format.interleaved) {
        buffers_.push_back(storage_.data());
    } else {
        // With 2 channels and a capacity of 512, channel 1 starts at sample 512. The pointers hold
        // only while storage_ is not reallocated.
        for (uint32_t c = 0; c < format.channels; ++c)
            buffers_.push_back(storage_.data() + size_t(c) * capacity);
    }
}

}  // namespace kiv::exporter
