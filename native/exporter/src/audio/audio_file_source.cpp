/*
 * Reads the first audio track of a file without video through media::AudioReader. open() answers
 * every refusal with null and no reason, which AudioSourceOpener takes as the sign to try
 * AssetAudioSource.
 */
#include "kiv/exporter/audio/audio_file_source.hpp"

#include <algorithm>

#include "kiv/media/audio_reader.hpp"

namespace kiv::exporter {

std::unique_ptr<AudioFileSource> AudioFileSource::open(const std::filesystem::path& path, int channels) {
    media::AudioReaderOptions options;
    options.channels = channels;
    options.acceptCutShort = true;
    options.track = media::AudioTrackChoice::first;
    options.layout = media::AudioSampleLayout::planar;
    auto opened = media::AudioReader::open(path, options);
    if (!opened) return nullptr;
    // Ownership stays in opened until the last return, so the refusals below release the reader by
    // themselves.
    std::unique_ptr<media::AudioReader>* reader = &opened.value();
    const media::AudioStreamInfo& track = (*reader)->track();
    // A file with video is refused whatever its extension, so a movie under an unlisted name still
    // reaches AssetAudioSource.
    if (track.fileHasVideo || track.channels < 1 || track.sampleRate <= 0) return nullptr;
    const auto format =
        AudioFormats::processing(double((*reader)->sampleRate()), uint32_t((*reader)->channels()));
    if (!format) return nullptr;
    return std::unique_ptr<AudioFileSource>(new AudioFileSource(std::move(*reader), *format));
}

AudioFileSource::AudioFileSource(std::unique_ptr<media::AudioReader> reader, const AudioFormat& format)
    : file_(std::move(reader)), format_(format) {}

AudioFileSource::~AudioFileSource() = default;

int64_t AudioFileSource::estimatedFrames() const {
    return file_->estimatedFrames();
}

// Passes no error conversion, unlike AssetAudioSource::read(); ended_ again carries over between
// calls.
foundation::Result<uint32_t> AudioFileSource::read(AudioBuffer& buffer, uint32_t frames) {
    return readPlanarBlock(*file_, format_, buffer, frames, ended_);
}

}  // namespace kiv::exporter
