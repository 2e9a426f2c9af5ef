/*
 * Reads the first enabled audio track of a media file through media::AudioReader. open()
 * translates the reader's failures into AudioSourceError and fixes the format and the length
 * estimate. read() then fills the caller's buffer through readPlanarBlock(), with ended_ carried
 * from one call to the next.
 */
#include "kiv/exporter/audio/asset_audio_source.hpp"

#include <algorithm>

#include "kiv/media/audio_reader.hpp"

namespace kiv::exporter {

namespace {

// The reasons of the track checks, as the host knows them.
constexpr const char* kUndecodableFormat = "its audio format is not one AVFoundation can decode.";
constexpr const char* kNoPCMDecoding = "its audio track cannot be decoded to PCM.";

}  // namespace

foundation::Expected<std::unique_ptr<AssetAudioSource>, AudioSourceError> AssetAudioSource::open(
    const std::filesystem::path& path, int channels) {
    media::AudioReaderOptions options;
    options.channels = channels;
    options.acceptCutShort = true;
    // AudioFileSource asks for the first track instead, so the two sources can settle on different
    // tracks of one file.
    options.track = media::AudioTrackChoice::firstEnabled;
    // Must agree with AudioFormats::processing(), which describes samples that are not
    // interleaved.
    options.layout = media::AudioSampleLayout::planar;
    auto opened = media::AudioReader::open(path, options);
    if (!opened) {
        // Points into opened, which outlives the switch. Only the unreadable case passes on the
        // reader's own reason; the format cases use the fixed texts above.
        const media::AudioOpenError* error = &opened.error();
        switch (error->failure) {
            case media::AudioOpenFailure::unreadable:
                return AudioSourceError::unreadable(path, error->reason);
            case media::AudioOpenFailure::noAudioTrack:
                return AudioSourceError::noAudioTrack(path);
            case media::AudioOpenFailure::unsupportedFormat:
                return AudioSourceError::unreadable(path, kUndecodableFormat);
            case media::AudioOpenFailure::undecodable:
                return AudioSourceError::unreadable(path, kNoPCMDecoding);
        }
    }
    auto reader = std::move(opened).value();
    // Rate and channel count come from the opened reader, not from the options, so the format
    // describes what it reports. A rate or count of zero gives no format and ends in the error
    // below.
    const auto format = AudioFormats::processing(double(reader->sampleRate()), uint32_t(reader->channels()));
    if (!format) return AudioSourceError::unreadable(path, kUndecodableFormat);
    // The reader's estimate is the track's duration × its rate, rounded half away from zero, never
    // below 0; 0 when the track states no duration.
    const int64_t estimate = reader->estimatedFrames();
    // The estimate was fetched beforehand because the constructor takes the reader by value: the
    // order of arguments is unspecified, so a call on reader in this list could meet an already
    // emptied pointer.
    return std::unique_ptr<AssetAudioSource>(new AssetAudioSource(std::move(reader), *format, estimate));
}

AssetAudioSource::AssetAudioSource(std::unique_ptr<media::AudioReader> reader, const AudioFormat& format,
                                   int64_t estimatedFrames)
    : reader_(std::move(reader)), format_(format), estimatedFrames_(estimatedFrames) {}

// Defined here, where media::AudioReader is a complete type, as destroying the owned reader
// requires.
AssetAudioSource::~AssetAudioSource() = default;

// A failure in mid-read is rewrapped as a decodingFailed error that keeps the reader's message.
foundation::Result<uint32_t> AssetAudioSource::read(AudioBuffer& buffer, uint32_t frames) {
    return readPlanarBlock(*reader_, format_, buffer, frames, ended_, [](const foundation::Error& error) {
        return AudioSourceError::decodingFailed(error.message).error();
    });
}

}  // namespace kiv::exporter
