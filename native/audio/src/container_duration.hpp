#pragma once
// Kept apart from the audio reading: the media module's probe and reader headers each declare a
// track-info record of the same name.
#include <filesystem>
#include <optional>

namespace kiv::media {
class MovieReader;
}

namespace kiv::audio {

// The file's duration in seconds as its container states it; nothing when it states none. `movie`:
// the file as our movie reader has already read it, or null.
std::optional<double> containerSeconds(const std::filesystem::path& path, const media::MovieReader* movie);

}  // namespace kiv::audio
