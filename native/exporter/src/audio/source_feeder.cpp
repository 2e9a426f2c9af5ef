#include "kiv/exporter/audio/source_feeder.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::exporter {

foundation::Expected<std::unique_ptr<SourceFeeder>, AudioProcessError> SourceFeeder::make(
    std::unique_ptr<AudioSource> source, const AudioFormat& engineFormat, uint32_t blockSize) {
    const AudioFormat sourceFormat = source->format();
    auto sourceBuffer = AudioBuffer::make(sourceFormat, blockSize);
    if (!sourceBuffer) return AudioProcessError::unsupportedInput("its audio format cannot be buffered.");
    std::unique_ptr<SourceFeeder> feeder(
        new SourceFeeder(std::move(source), engineFormat, std::move(*sourceBuffer)));
    if (sourceFormat.channels == engineFormat.channels) return feeder;

    // The conversion changes the channel count only: it works on one buffer per channel at one rate.
    auto engineBuffer = AudioBuffer::make(engineFormat, blockSize);
    const bool convertible = !sourceFormat.interleaved && !engineFormat.interleaved &&
                             sourceFormat.sampleRate == engineFormat.sampleRate;
    if (!engineBuffer || !convertible) {
        return AudioProcessError::unsupportedInput(std::to_string(sourceFormat.channels) +
                                                   " channels cannot be converted to " +
                                                   std::to_string(engineFormat.channels) + ".");
    }
    Converter converter;
    converter.from = sourceFormat.channels;
    converter.to = engineFormat.channels;
    converter.downmix = engineFormat.channels < sourceFormat.channels;
    if (converter.downmix) {
        converter.weights.assign(converter.to, 0.0f);
        for (uint32_t i = 0; i < converter.from; ++i) converter.weights[i % converter.to] += 1.0f;
        for (float& weight : converter.weights) weight = 1.0f / weight;
    }
    feeder->converter_ = std::move(converter);
    feeder->engineBuffer_ = std::move(*engineBuffer);
    return feeder;
}

SourceFeeder::SourceFeeder(std::unique_ptr<AudioSource> source, const AudioFormat& engineFormat,
                           AudioBuffer sourceBuffer)
    : engineFormat_(engineFormat), source_(std::move(source)), sourceBuffer_(std::move(sourceBuffer)) {}

// Mixing down, source channel i goes into engine channel i mod n, and each engine channel is the
// mean of the channels it takes: with discrete channels there are no speaker positions to weigh
// by, pairs fold onto left and right, and the level of a signal common to all channels is kept.
// Mixing up, a mono source goes to every channel; otherwise the channels keep their order and the
// extra ones are silent.
void SourceFeeder::Converter::convert(const AudioBuffer& in, AudioBuffer& out) const {
    const uint32_t frames = in.frameLength();
    if (downmix) {
        for (uint32_t j = 0; j < to; ++j) {
            float* dst = out.buffer(j);
            std::memcpy(dst, in.buffer(j), frames * sizeof(float));
            for (uint32_t i = j + to; i < from; i += to) {
                const float* src = in.buffer(i);
                for (uint32_t f = 0; f < frames; ++f) dst[f] += src[f];
            }
            const float weight = weights[j];
            if (weight != 1.0f) {
                for (uint32_t f = 0; f < frames; ++f) dst[f] *= weight;
            }
        }
    } else {
        for (uint32_t j = 0; j < to; ++j) {
            float* dst = out.buffer(j);
            if (from == 1 || j < from) {
                std::memcpy(dst, in.buffer(from == 1 ? 0 : j), frames * sizeof(float));
            } else {
                std::fill_n(dst, frames, 0.0f);
            }
        }
    }
    out.setFrameLength(frames);
}

foundation::Result<SourceFeeder::Block> SourceFeeder::readBlock(uint32_t upTo) {
    const uint32_t want = std::min(upTo, sourceBuffer_.frameCapacity());
    auto got = source_->read(sourceBuffer_, want);
    if (!got) return got.error();
    if (*got == 0 || !converter_) return Block{*got, *got};
    engineBuffer_->setFrameLength(0);
    converter_->convert(sourceBuffer_, *engineBuffer_);
    if (afterConversion_) afterConversion_(*engineBuffer_);
    return Block{*got, engineBuffer_->frameLength()};
}

void SourceFeeder::fill(std::span<float* const> buffers, uint32_t frames) {
    uint32_t filled = 0;
    while (frames >= 1 && !reachedEnd_) {
        auto block = readBlock(frames - filled);
        if (!block) {
            failure_ = block.error();
            reachedEnd_ = true;
            break;
        }
        if (block->sourceFrames == 0) {
            reachedEnd_ = true;
            break;
        }
        // The source delivered audio that did not come through: ending here would pass for the
        // input's end and give a silently shortened file.
        AudioBuffer& engine = engineBuffer();
        if (block->frames == 0 || engine.buffers().size() < engineFormat_.channels) {
            failure_ = AudioProcessError::engine("a block of " + std::to_string(block->sourceFrames) +
                                                 " input frames came through the conversion empty.");
            reachedEnd_ = true;
            break;
        }
        const uint32_t n = std::min(block->frames, frames - filled);
        const size_t channels = std::min<size_t>(buffers.size(), engineFormat_.channels);
        for (size_t c = 0; c < channels; ++c) {
            if (buffers[c]) std::memcpy(buffers[c] + filled, engine.buffer(c), n * sizeof(float));
        }
        filled += n;
        framesSupplied_ += n;
        if (filled >= frames) break;
    }
    for (size_t c = 0; c < buffers.size(); ++c) {
        if (!buffers[c]) continue;
        const uint32_t from = c < engineFormat_.channels ? filled : 0;
        if (from < frames) std::fill(buffers[c] + from, buffers[c] + frames, 0.0f);
    }
}

}  // namespace kiv::exporter
