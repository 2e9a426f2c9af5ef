#pragma once
// Which files the programs take for QuickTime or MPEG-4 movies, by name: a movie's timeline is the
// one its edit lists give, counted from zero, where every other file's counts from its start.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace kiv::foundation {

// A .mov, .mp4, .m4v or .m4a file, whatever the case of its extension.
inline bool isMovieFileName(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return extension == ".mov" || extension == ".mp4" || extension == ".m4v" || extension == ".m4a";
}

}  // namespace kiv::foundation
