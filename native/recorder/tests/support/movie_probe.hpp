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
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_type,codec_name", "-of", "csv=p=0", file.string()});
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

// Where the last packet of a stream ("v:0", "a:0") ends, in seconds, reading the file packet by
// packet as a player does (also a file cut off while it was written); none when ffprobe cannot read
// the file or the stream has no packet.
inline std::optional<double> probeStreamEnd(const std::filesystem::path& file, const std::string& stream) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                       "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    if (!run || !run->status.success()) return std::nullopt;
    std::optional<double> end;
    std::istringstream text(run->standardOutput);
    for (std::string line; std::getline(text, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        try {
            const double at = std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1));
            if (!end || at > *end) end = at;
        } catch (...) {
            continue;  // a packet without a time
        }
    }
    return end;
}

}  // namespace kiv::recorder::rig
