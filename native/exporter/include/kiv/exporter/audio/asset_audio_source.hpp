#pragma once
// An audio source on one sound track of a movie (or of any media file): the first enabled audio
// track, or the first audio track when none is enabled.
#include <filesystem>
#include <memory>

#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media {
class AudioReader;
}

namespace kiv::exporter {

class AssetAudioSource final : public AudioSource {
  public:
    // `channels` above 0 delivers that many channels, remixed by the track's speaker layout.
    static foundation::Expected<std::unique_ptr<AssetAudioSource>, AudioSourceError> open(
        const std::filesystem::path& path, int channels = 0);

    ~AssetAudioSource() override;

    const AudioFormat& format() const override { return format_; }
    int64_t estimatedFrames() const override { return estimatedFrames_; }
    foundation::Result<uint32_t> read(AudioBuffer& buffer, uint32_t frames) override;

  private:
    AssetAudioSource(std::unique_ptr<media::AudioReader> reader, const AudioFormat& format,
                     int64_t estimatedFrames);
    std::unique_ptr<media::AudioReader> reader_;
    AudioFormat format_;
    int64_t estimatedFrames_ = 0;
    bool ended_ = false;
};

}  // namespace kiv::exporter
