#pragma once
// A sound source for the reading loop that hands out the buffers a test lists, then ends as told,
// and records what the loop asked of it.
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/media/audio_sample_buffer.hpp"
#include "kiv/recorder/audio/pcm_reader.hpp"

namespace kiv::recorder::doubles {

class ScriptedSoundSource final : public PCMReader::Source {
  public:
    // Stereo float frames at `atFrame` (no time when absent); frame i holds (first + i) in both
    // channels, so a delivered value tells which frame it came from.
    ScriptedSoundSource& frames(std::optional<int64_t> atFrame, int64_t count, float first = 1) {
        std::vector<float> samples(size_t(count) * 2);
        for (int64_t i = 0; i < count; ++i)
            samples[size_t(i) * 2] = samples[size_t(i) * 2 + 1] = first + float(i);
        return samples2(atFrame, samples);
    }
    // Interleaved stereo samples at `atFrame`.
    ScriptedSoundSource& samples2(std::optional<int64_t> atFrame, const std::vector<float>& samples) {
        const auto time = atFrame ? foundation::MediaTime::make(*atFrame, PCMReader::kSampleRate)
                                  : foundation::MediaTime::invalid();
        buffers_.push_back(media::AudioSampleBuffer::fromFloats(samples, 2, PCMReader::kSampleRate, time));
        return *this;
    }
    ScriptedSoundSource& buffer(media::AudioSampleBuffer buffer) {
        buffers_.push_back(std::move(buffer));
        return *this;
    }
    // Once the buffers are out, reading fails, with or without an error.
    ScriptedSoundSource& failAtEnd(std::optional<foundation::Error> error) {
        failAtEnd_ = true;
        error_ = std::move(error);
        return *this;
    }

    std::optional<media::AudioSampleBuffer> next() override {
        ++nextCalls;
        if (cancelled || buffers_.empty()) {
            if (failAtEnd_ && !cancelled) failed_ = true;
            return std::nullopt;
        }
        auto buffer = std::move(buffers_.front());
        buffers_.pop_front();
        return buffer;
    }
    bool failed() const override { return failed_; }
    std::optional<foundation::Error> error() const override { return failed_ ? error_ : std::nullopt; }
    void cancel() override { cancelled = true; }

    int nextCalls = 0;
    bool cancelled = false;

  private:
    std::deque<media::AudioSampleBuffer> buffers_;
    bool failAtEnd_ = false;
    bool failed_ = false;
    std::optional<foundation::Error> error_;
};

}  // namespace kiv::recorder::doubles
