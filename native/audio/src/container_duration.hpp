#pragma once
// Kept apart from the audio reading: the media module's probe and reader headers each declare a
// track-info record of the same name.
#include <filesystem>
#include <optional>

namespace kiv::audio {

// The file's duration in seconds as its container states it; nothing when it states none.
std::optional<double> containerSeconds(const std::filesystem::path& path);

}  // namespace kiv::audio
