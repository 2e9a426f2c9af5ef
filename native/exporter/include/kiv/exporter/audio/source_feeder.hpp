#pragma once
// Pulls blocks from an audio source for the offline engine: converts them to the engine's channel
// count when the source has another, and hands the engine exactly the frames it asks for, silence
// once the input has ended.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kiv/exporter/audio/audio_buffer.hpp"
#include "kiv/exporter/audio/audio_process_error.hpp"
#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

class SourceFeeder {
  public:
    // The engine format has the source's rate; only the channel count may differ. The buffers are
    // made here, once, with blockSize frames.
    static foundation::Expected<std::unique_ptr<SourceFeeder>, AudioProcessError> make(std::unique_ptr<AudioSource> source,
                                                                          const AudioFormat& engineFormat,
                                                                          uint32_t blockSize);

    const AudioFormat& engineFormat() const { return engineFormat_; }
    AudioSource& source() const { return *source_; }
    // A converter exists only when the channel counts differ; it mixes down when the engine has
    // fewer channels than the source.
    bool hasConverter() const { return converter_.has_value(); }
    bool downmix() const { return converter_ && converter_->downmix; }

    // Fills every buffer given (a null one is skipped) with exactly `frames` frames: the input's,
    // then silence once it has ended. Buffers beyond the engine's channel count get silence only.
    void fill(std::span<float* const> buffers, uint32_t frames);

    // Input frames handed on so far; the silence after the end is not counted.
    int64_t framesSupplied() const { return framesSupplied_; }
    // The input has ended (its end, or a failure); it never resumes.
    bool reachedEnd() const { return reachedEnd_; }
    // The read or conversion error that ended the input.
    const std::optional<AudioProcessFailure>& failure() const { return failure_; }

    // Test hook: runs on every converted block before it is handed on (a conversion that loses
    // audio sets its frame length to 0).
    void setAfterConversionForTesting(std::function<void(AudioBuffer&)> hook) {
        afterConversion_ = std::move(hook);
    }

  private:
    struct Converter {
        bool downmix = false;
        uint32_t from = 0;
        uint32_t to = 0;
        std::vector<float> weights;  // per engine channel: 1 / the number of source channels mixed into it
        void convert(const AudioBuffer& in, AudioBuffer& out) const;
    };

    SourceFeeder(std::unique_ptr<AudioSource> source, const AudioFormat& engineFormat,
                 AudioBuffer sourceBuffer);
    // The frames now in the engine buffer, and how many the source delivered for them.
    struct Block {
        uint32_t sourceFrames = 0;
        uint32_t frames = 0;
    };
    foundation::Result<Block> readBlock(uint32_t upTo);
    AudioBuffer& engineBuffer() { return engineBuffer_ ? *engineBuffer_ : sourceBuffer_; }

    AudioFormat engineFormat_;
    std::unique_ptr<AudioSource> source_;
    std::optional<Converter> converter_;
    AudioBuffer sourceBuffer_;
    std::optional<AudioBuffer> engineBuffer_;  // none without a converter: the source buffer serves
    int64_t framesSupplied_ = 0;
    bool reachedEnd_ = false;
    std::optional<AudioProcessFailure> failure_;
    std::function<void(AudioBuffer&)> afterConversion_;
};

}  // namespace kiv::exporter
