#pragma once
// The default models folder: "models" beside the running executable. The executable is found
// through the process's own link to it, never through the program path it was started with: a
// program started through PATH has no directory in that path, and the models would then come from
// whatever folder the host runs in.
#include <filesystem>

#include "kiv/videocore/cutout_error.hpp"

namespace kiv::cutoutcore {

inline constexpr const char* kModelsFolderName = "models";

videocore::CutoutResult<std::filesystem::path> defaultModelsDirectory();
// The same, reading the executable's location from `executableLink` (tests pass one that cannot be
// read).
videocore::CutoutResult<std::filesystem::path> defaultModelsDirectory(const std::filesystem::path& executableLink);

}  // namespace kiv::cutoutcore
