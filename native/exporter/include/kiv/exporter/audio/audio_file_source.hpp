#pragma once
// An audio source on an audio file (WAV, AIFF, CAF, FLAC, MP3, AAC, M4A, ...): its first audio track.
#include <filesystem>
#include <memory>

#include "kiv/exporter/audio/audio_source.hpp"

namespace kiv::media {
class AudioReader;
}

namespace kiv::exporter {

class AudioFileSource final : public AudioSource {
  public:
    // None when the file is not an audio file this reader takes: it cannot be opened or decoded, it
    // has no channel or no rate, or it also holds a picture track (a movie, whichever its name, is
    // the movie reader's, which picks the enabled track). Why is not reported: the caller falls back
    // to the movie reader, whose outcome decides.
    // `channels` above 0 delivers that many channels, remixed by the file's speaker layout.
    static std::unique_ptr<AudioFileSource> open(const std::filesystem::path& path, int channels = 0);

    ~AudioFileSource() override;

    const AudioFormat& format() const override { return format_; }
    int64_t estimatedFrames() const override;
    foundation::Result<uint32_t> read(AudioBuffer& buffer, uint32_t frames) override;

  private:
    AudioFileSource(std::unique_ptr<media::AudioReader> reader, const AudioFormat& format);
    std::unique_ptr<media::AudioReader> file_;
    AudioFormat format_;
    bool ended_ = false;
};

}  // namespace kiv::exporter
