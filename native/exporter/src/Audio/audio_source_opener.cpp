/*
 * Chooses the reader for an input by its extension and returns it behind the AudioSource
 * interface. Names with a movie extension go straight to AssetAudioSource; others try
 * AudioFileSource first and fall back to AssetAudioSource.
 */
#include "kiv/exporter/Audio/audio_source_opener.hpp"

#include <algorithm>
#include <cctype>

#include "kiv/exporter/Audio/asset_audio_source.hpp"
#include "kiv/exporter/Audio/audio_file_source.hpp"

namespace kiv::exporter {

const std::set<std::string>& AudioSourceOpener::movieExtensions() {
    static const std::set<std::string> kExtensions{"mov", "mp4", "m4v", "qt", "3gp"};
    return kExtensions;
}

foundation::Result<std::unique_ptr<AudioSource>> AudioSourceOpener::open(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!movieExtensions().contains(extension)) {
        if (auto file = AudioFileSource::open(path)) return std::unique_ptr<AudioSource>(std::move(file));
    }
    // Only this attempt can give a reason for failing: AudioFileSource::open() answers with null
    // alone, so its refusal is not reported.
    auto asset = AssetAudioSource::open(path);
    if (!asset) return asset.error().error();
    return std::unique_ptr<AudioSource>(std::move(asset.value()));
}

}  // namespace kiv::exporter
