/*
 * Feeds a movie's audio track from an audio source, converting the sound to interleaved floats at
 * the track's rate and channel count. The factory settles the track's format and checks that the
 * sound can be converted and the movie can hold it before it adds the input. Each chunk asks the
 * converter for its frames, the converter pulls source blocks through a callback, and what the
 * source can no longer supply becomes silence up to the caller's limit. The ended flags and the
 * appended frame count carry over between calls, so chunks follow one another without gaps.
 */
#include "kiv/exporter/audio/audio_track_writer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kiv/exporter/support/exception_barrier.hpp"

namespace kiv::exporter {

const std::set<int64_t>& AudioTrackWriter::aacSampleRates() {
    static const std::set<int64_t> kRates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return kRates;
}

// PCM keeps the source's rate, rounded to whole hertz and held within int32_t so that the later
// cast keeps its value. AAC keeps a rate only if it is whole and in the set: 44100 stays, while
// 96000 and 44100.5 become 48000. An infinite or NaN rate gives 0 for PCM and 48000 for AAC.
int64_t AudioTrackWriter::trackSampleRate(AudioTrackCodec codec, double sourceRate) {
    const double rounded = std::isfinite(sourceRate) ? std::round(sourceRate) : 0;
    if (codec == AudioTrackCodec::pcm) return static_cast<int64_t>(std::clamp(rounded, 0.0, 2147483647.0));
    if (rounded == sourceRate && aacSampleRates().contains(static_cast<int64_t>(rounded)))
        return static_cast<int64_t>(rounded);
    return 48000;
}

foundation::Expected<std::unique_ptr<AudioTrackWriter>, EncodeError> AudioTrackWriter::make(
    media::MovieWriter& writer, const AudioTrackSettings& settings, std::unique_ptr<AudioSource> source) {
    const AudioFormat sourceFormat = source->format();
    const double rate = sourceFormat.sampleRate;
    const uint32_t sourceChannels = sourceFormat.channels;
    const bool pcm = settings.codec == AudioTrackCodec::pcm;

    const int64_t sampleRate = trackSampleRate(settings.codec, rate);
    // AAC tracks are stereo whatever the source holds; PCM keeps the source's count.
    const uint32_t trackChannels = pcm ? sourceChannels : 2;
    media::AudioEncodingSettings output;
    output.format = pcm ? media::AudioFormatType::linearPCM : media::AudioFormatType::aac;
    output.sampleRate = static_cast<int32_t>(sampleRate);
    output.channels = static_cast<int32_t>(trackChannels);
    output.bitRate = pcm ? 0 : settings.bitrate;
    output.bitDepth = 24;

    const auto feedFormat = AudioFormats::interleaved(double(sampleRate), trackChannels);
    auto converter =
        media::PcmConverter::make({rate, static_cast<int32_t>(sourceChannels), sourceFormat.interleaved},
                                  {double(sampleRate), static_cast<int32_t>(trackChannels), true});
    auto sourceBuffer = AudioBuffer::make(sourceFormat, kChunkFrames);
    if (!feedFormat || !converter || !sourceBuffer) {
        // Casting an infinite or NaN double to an integer is undefined, so such a rate is shown as
        // 0.
        const double truncated = std::isfinite(rate) ? std::trunc(rate) : 0;
        return EncodeError::unsupported("The audio (" + std::to_string(sourceChannels) + " channels at " +
                                        std::to_string(static_cast<int64_t>(truncated)) +
                                        " Hz) cannot be converted for the movie.");
    }
    if (!writer.canApply(output)) {
        const std::string what =
            pcm ? std::to_string(trackChannels) + "-channel PCM at " + std::to_string(sampleRate) + " Hz"
                : "AAC at " + std::to_string(settings.bitrate) + " bit/s, " + std::to_string(sampleRate) +
                      " Hz stereo";
        return EncodeError::unsupported("The movie cannot hold " + what + ".");
    }
    if (!writer.canAddAudioInput())
        return EncodeError::unsupported("The movie would not take an audio track.");

    std::unique_ptr<AudioTrackWriter> track(new AudioTrackWriter(std::move(source), std::move(*sourceBuffer),
                                                                 *feedFormat, std::move(converter), output));
    std::optional<foundation::Error> refused;
    media::MovieAudioInput* input = nullptr;
    // A refusal can arrive in two ways: as a failed barrier status, or as an ordinary error
    // carried out through refused. Both are checked before the input pointer is stored.
    const foundation::Status barrier = KIVExceptionBarrier::perform([&] {
        auto added = writer.addAudioInput(output);
        if (added) {
            input = *added;
        } else {
            refused = added.error();
        }
    });
    if (!barrier)
        return EncodeError::unsupported("The audio settings were refused: " + barrier.error().message);
    if (refused) return EncodeError::unsupported("The audio settings were refused: " + refused->message);
    track->input_ = input;
    return track;
}

void AudioTrackWriter::markAsFinished() {
    if (isFinished_) return;
    input_->markAsFinished();
    isFinished_ = true;
}

// The converter's pull callback. An empty block means the end, after a read failure too; the error
// itself waits in readFailure_ for appendChunk(). A returned block points into sourceBuffer_,
// which the next call overwrites.
media::PcmInputBlock AudioTrackWriter::provide(uint32_t wanted) {
    if (sourceEnded_) return {};
    const uint32_t frames = std::min(sourceBuffer_.frameCapacity(), wanted);
    // At least one frame is requested, because a read of zero frames would return 0 and pass for
    // the end of the source.
    auto read = source_->read(sourceBuffer_, std::max<uint32_t>(frames, 1));
    if (!read) {
        readFailure_ = read.error();
        sourceEnded_ = true;
        return {};
    }
    if (*read == 0) {
        sourceEnded_ = true;
        return {};
    }
    return {sourceBuffer_.buffers(), *read};
}

// The limit is a total for the track, not for this call: with 9000 frames appended and a limit of
// 10000, at most 1000 more are added.
EncodeStatus AudioTrackWriter::appendChunk(int64_t limit) {
    int64_t want = limit - appended_;
    if (want <= 0) return {};
    want = std::min<int64_t>(want, kChunkFrames);

    auto chunk = AudioBuffer::make(feedFormat_, static_cast<uint32_t>(want));
    if (!chunk) return EncodeError::writer("no audio buffer could be made.");
    uint32_t produced = 0;
    if (!converterEnded_) {
        const auto converted = converter_->convert(chunk->buffers(), static_cast<uint32_t>(want),
                                                   [this](uint32_t wanted) { return provide(wanted); });
        // Checked before the converter's own result, since the converter saw only an input that
        // ended and may well report success.
        if (readFailure_) return EncodeError::writer("reading the audio failed: " + readFailure_->message);
        if (!converted) {
            // The description is a sentence of its own; its full stop is not doubled.
            std::string failure = converted.error().message;
            if (!failure.empty() && failure.back() == '.') failure.pop_back();
            return EncodeError::writer(
                "converting the audio failed: " + (failure.empty() ? "unknown error" : failure) + ".");
        }
        produced = converted->frames;
        // From here on conversion is skipped and later chunks are pure silence.
        if (converted->ended) converterEnded_ = true;
    }
    // The fill counts samples, not frames: in stereo, 1000 frames produced of 1024 wanted leave
    // samples 2000 to 2047 to be zeroed.
    const size_t channelCount = feedFormat_.channels;
    float* samples = chunk->buffer(0);
    // Past the source's end the track goes on in silence.
    std::fill(samples + size_t(produced) * channelCount, samples + size_t(want) * channelCount, 0.0f);
    chunk->setFrameLength(static_cast<uint32_t>(want));

    const std::span<const float> block(samples, size_t(want) * channelCount);
    if (!input_->append(block, want, appended_))
        return EncodeError::writer("the audio track refused a block.");
    // The count is also the next block's start position, so it advances only once the input has
    // accepted the block.
    appended_ += want;
    return {};
}

}  // namespace kiv::exporter
