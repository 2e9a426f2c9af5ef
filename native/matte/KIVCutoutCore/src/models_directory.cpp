/*
 * Finds the models folder beside the running executable by reading the kernel's link to it, so
 * neither the working directory nor PATH plays a part.
 */
#include "kiv/cutoutcore/models_directory.hpp"

#include <system_error>

namespace kiv::cutoutcore {

namespace fs = std::filesystem;

videocore::CutoutResult<fs::path> defaultModelsDirectory() { return defaultModelsDirectory("/proc/self/exe"); }

videocore::CutoutResult<fs::path> defaultModelsDirectory(const fs::path& executableLink) {
    std::error_code error;
    const fs::path executable = fs::read_symlink(executableLink, error);
    // A relative target would depend on the working directory, so it counts as a failure too.
    if (error || !executable.is_absolute())
        return videocore::CutoutError::failed(
            "The program's own location is unavailable, so its models folder cannot be found; pass "
            "--models-directory.");
    return executable.parent_path() / kModelsFolderName;
}

}  // namespace kiv::cutoutcore
