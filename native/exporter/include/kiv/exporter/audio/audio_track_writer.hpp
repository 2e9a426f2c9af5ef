#pragma once
// The sound track of an encode: reads the request's audio input through an AudioSource, converts
// its blocks to the track's rate and channels, and appends them to the movie in chunks of at most
// 4096 frames, each at its place on the track. The encode decides how far the sound may go; past
// the source's end the track is silence.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "kiv/exporter/audio/audio_buffer.hpp"
#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/exporter/encode/encode_error.hpp"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/media/pcm_converter.hpp"

namespace kiv::exporter {

class AudioTrackWriter {
  public:
    static constexpr uint32_t kChunkFrames = 4096;

    // The rates an AAC track keeps from its source; any other source rate gives 48000.
    static const std::set<int64_t>& aacSampleRates();
    // The track's rate for a source rate: PCM keeps it rounded (halves away from zero); AAC keeps a
    // whole rate of aacSampleRates() and takes 48000 otherwise.
    static int64_t trackSampleRate(AudioTrackCodec codec, double sourceRate);

    // Adds the sound input to `writer` (not yet writing). Errors are `unsupported` sentences.
    static foundation::Expected<std::unique_ptr<AudioTrackWriter>, EncodeError> make(media::MovieWriter& writer,
                                                                        const AudioTrackSettings& settings,
                                                                        std::unique_ptr<AudioSource> source);

    AudioTrackWriter(const AudioTrackWriter&) = delete;
    AudioTrackWriter& operator=(const AudioTrackWriter&) = delete;

    media::MovieAudioInput& input() { return *input_; }
    const media::MovieAudioInput& input() const { return *input_; }
    int64_t sampleRate() const { return sampleRate_; }
    int32_t channels() const { return settings_.channels; }
    // The frames appended so far: the track position of the next chunk.
    int64_t appended() const { return appended_; }
    bool isFinished() const { return isFinished_; }
    // Marks the input finished and remembers it; the encode does this once the track is complete.
    void markAsFinished();
    // Whether the conversion mixes channels down (a source of three or more channels going to AAC).
    bool downmix() const { return converter_->downmix(); }
    const media::AudioEncodingSettings& outputSettings() const { return settings_; }
    const AudioFormat& feedFormat() const { return feedFormat_; }

    // Appends at most one chunk toward track position `limit` (frames at sampleRate()): nothing when
    // `limit` is not ahead, else min(limit − appended, 4096) frames, converted from the source and
    // filled with silence once the source has ended. Call it only when input() is ready. Errors
    // are `writer` fragments; after one the writer must not be used again.
    EncodeStatus appendChunk(int64_t limit);

  private:
    AudioTrackWriter(std::unique_ptr<AudioSource> source, AudioBuffer sourceBuffer, AudioFormat feedFormat,
                     std::unique_ptr<media::PcmConverter> converter, media::AudioEncodingSettings settings)
        : source_(std::move(source)),
          sourceBuffer_(std::move(sourceBuffer)),
          feedFormat_(feedFormat),
          converter_(std::move(converter)),
          settings_(settings),
          sampleRate_(settings.sampleRate) {}

    // The converter's input: the next block of the source, or the end (also after a read failure,
    // which is kept for the chunk being converted to report).
    media::PcmInputBlock provide(uint32_t wanted);

    std::unique_ptr<AudioSource> source_;
    AudioBuffer sourceBuffer_;
    AudioFormat feedFormat_;
    std::unique_ptr<media::PcmConverter> converter_;
    media::AudioEncodingSettings settings_;
    media::MovieAudioInput* input_ = nullptr;
    int64_t sampleRate_ = 0;
    int64_t appended_ = 0;
    bool isFinished_ = false;
    bool sourceEnded_ = false;
    bool converterEnded_ = false;
    std::optional<foundation::Error> readFailure_;
};

}  // namespace kiv::exporter
