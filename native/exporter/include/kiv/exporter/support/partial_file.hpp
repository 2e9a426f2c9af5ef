#pragma once
// The hidden file an output is written to, moved over the output in one step once it is whole.
#include <filesystem>

#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

struct PartialFile {
    PartialFile() = delete;

    // "<folder>/.<stem>.<tag>.partial[.<ext>]" beside the output, where the stem is the output's name
    // without its last extension and the tag is 8 upper-case hexadecimal digits, new on every call, so
    // every encode or render writes a file of its own.
    static std::filesystem::path url(const std::filesystem::path& output);

    // Renames the partial file over the output (replacing a file already there). On failure the
    // partial file stays and the error reads "Could not move the finished file to <output>: <reason>".
    static foundation::Status commit(const std::filesystem::path& partial,
                                     const std::filesystem::path& output);

    // Removes the partial file and the writer's side files beside it (entries whose names begin with
    // the partial file's name). Only files and symbolic links themselves are removed: never a folder,
    // never what a link points to. Reports nothing.
    static void remove(const std::filesystem::path& partial);
};

}  // namespace kiv::exporter
