#pragma once
// The default models folder: "models" beside the program, in the folder of the path the program was
// started with (its first process argument, taken against the current folder when relative), so a
// link to the program finds the models beside the link. A program started by a bare name, which
// PATH resolved, has no folder in that argument: its models are then beside the real executable,
// found through the process's own link to it, and never in whatever folder the host runs in.
#include <filesystem>
#include <string_view>

#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

inline constexpr const char* kModelsFolderName = "models";

// For the running process.
video_core::CutoutResult<std::filesystem::path> defaultModelsDirectory();
// For a program started as `firstArgument`, reading the executable's location from
// `executableLink` when that argument has no folder (tests pass one that cannot be read).
video_core::CutoutResult<std::filesystem::path> defaultModelsDirectory(
    std::string_view firstArgument, const std::filesystem::path& executableLink);

}  // namespace kiv::cutout
