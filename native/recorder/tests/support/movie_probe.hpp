#pragma once
// What ffprobe reads of a recorded movie.
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"

namespace kiv::recorder::rig {

// "codec_type,codec_name" of each stream; empty when ffprobe cannot read the file.
inline std::vector<std::string> probeStreams(const std::filesystem::path& file) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                       "-of", "csv=p=0", file.string()});
    std::vector<std::string> lines;
    if (!run || !run->status.success()) return lines;
    std::istringstream text(run->standardOutput);
    for (std::string line; std::getline(text, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The movie's length in seconds; none when ffprobe cannot read it.
inline std::optional<double> probeDuration(const std::filesystem::path& file) {
    auto run = foundation::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    if (!run || !run->status.success()) return std::nullopt;
    try {
        return std::stod(run->standardOutput);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace kiv::recorder::rig
