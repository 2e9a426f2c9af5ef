#include "kiv/exporter/audio/audio_source_opener.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "kiv/exporter/audio/asset_audio_source.hpp"
#include "kiv/exporter/audio/audio_file_source.hpp"
#include "kiv/foundation/files.hpp"

namespace kiv::exporter {

const std::set<std::string>& AudioSourceOpener::movieExtensions() {
    static const std::set<std::string> kExtensions{"mov", "mp4", "m4v", "qt", "3gp"};
    return kExtensions;
}

foundation::Result<std::unique_ptr<AudioSource>> AudioSourceOpener::open(const std::filesystem::path& path,
                                                                       int channels) {
    // A FIFO or a device would hold the decoder's open until a peer appears, and nothing could
    // cancel it: only a regular file is read. A file that cannot be opened at all is left to the
    // readers, whose words for it the host knows.
    if (auto regular = foundation::openRegularFile(path, "audio input"); !regular) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return AudioSourceError::unreadable(path, "it is not a regular file.").error();
    }
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!movieExtensions().contains(extension)) {
        if (auto file = AudioFileSource::open(path, channels)) return std::unique_ptr<AudioSource>(std::move(file));
    }
    auto asset = AssetAudioSource::open(path, channels);
    if (!asset) return asset.error().error();
    return std::unique_ptr<AudioSource>(std::move(asset.value()));
}

}  // namespace kiv::exporter
