/*
 * Locates the models folder beside the running program, from the path it was started with or,
 * failing that, from the link to its executable.
 */
#include "kiv/cutout/models_directory.hpp"

#include <fstream>
#include <string>
#include <system_error>

namespace kiv::cutout {

namespace fs = std::filesystem;

namespace {

// The process's first argument as it was started, or nothing when it cannot be read.
std::string firstProcessArgument() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string first;
    // Arguments are separated by NUL bytes, so reading stops after the first. An unreadable file
    // leaves the string empty, which leads to the link.
    std::getline(file, first, '\0');
    return first;
}

}  // namespace

video_core::CutoutResult<fs::path> defaultModelsDirectory() {
    return defaultModelsDirectory(firstProcessArgument(), "/proc/self/exe");
}

video_core::CutoutResult<fs::path> defaultModelsDirectory(std::string_view firstArgument,
                                                          const fs::path& executableLink) {
    // A bare name without a slash was found through the search path and says nothing about where
    // the program lies.
    if (firstArgument.find('/') != std::string_view::npos) {
        std::error_code error;
        const fs::path program = fs::absolute(fs::path(firstArgument), error);
        if (!error) return (program.parent_path() / kModelsFolderName).lexically_normal();
    }
    std::error_code error;
    const fs::path executable = fs::read_symlink(executableLink, error);
    if (error || !executable.is_absolute())
        return video_core::CutoutError::failed(
            "The program's own location is unavailable, so its models folder cannot be found; pass "
            "--models-directory.");
    return executable.parent_path() / kModelsFolderName;
}

}  // namespace kiv::cutout
