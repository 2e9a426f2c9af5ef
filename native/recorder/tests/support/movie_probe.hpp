#pragma once
// What ffprobe reads of a recorded movie.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// One picture of a movie as ffmpeg shows it: its time on the movie's timeline and the frame number
// that the synthetic pattern camera burnt into its top 32 rows (16 cells 32 pixels wide, white for a
// set bit, highest first).
struct ShownPicture {
    double time = 0;
    int number = 0;
};

// The movie's pictures in the order ffmpeg shows them; empty when it cannot decode the movie.
inline std::vector<ShownPicture> shownPictures(const std::filesystem::path& movie) {
    auto run = foundation::runProcess({"ffmpeg", "-hide_banner", "-nostats", "-i", movie.string(), "-map",
                                       "0:v:0", "-vsync", "passthrough", "-vf", "crop=512:32:0:0,showinfo",
                                       "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    std::vector<ShownPicture> pictures;
    if (!run || !run->status.success()) return pictures;
    std::istringstream log(run->standardError);
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find(" pts_time:");
        if (line.find("Parsed_showinfo") == std::string::npos || at == std::string::npos) continue;
        pictures.push_back({std::strtod(line.c_str() + at + 10, nullptr), 0});
    }
    constexpr size_t kPictureBytes = 512 * 32;
    const std::string& pixels = run->standardOutput;
    if (pixels.size() != pictures.size() * kPictureBytes) return {};
    for (size_t i = 0; i < pictures.size(); ++i) {
        int number = 0;
        for (size_t bit = 0; bit < 16; ++bit) {
            // The middle of the bit's cell.
            const auto value = static_cast<uint8_t>(pixels[i * kPictureBytes + 16 * 512 + bit * 32 + 16]);
            number = number * 2 + (value > 128 ? 1 : 0);
        }
        pictures[i].number = number;
    }
    return pictures;
}

// A stream's packets ("v:0", "a:0") read one by one as a player reads them (also a file cut off while
// it was written): how many, where the first begins and where the last ends, in seconds.
struct StreamPackets {
    int count = 0;
    double first = 0;
    double end = 0;
};

// None when ffprobe cannot read the file or the stream has no packet.
inline std::optional<StreamPackets> probeStreamPackets(const std::filesystem::path& file,
                                                       const std::string& stream) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                       "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    if (!run || !run->status.success()) return std::nullopt;
    std::optional<StreamPackets> packets;
    std::istringstream text(run->standardOutput);
    for (std::string line; std::getline(text, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        try {
            const double at = std::stod(line.substr(0, comma));
            const double end = at + std::stod(line.substr(comma + 1));
            if (!packets) packets = StreamPackets{0, at, end};
            ++packets->count;
            packets->first = std::min(packets->first, at);
            packets->end = std::max(packets->end, end);
        } catch (...) {
            continue;  // a packet without a time
        }
    }
    return packets;
}

// Where the last packet of a stream ends, in seconds; none when ffprobe cannot read the file or the
// stream has no packet.
inline std::optional<double> probeStreamEnd(const std::filesystem::path& file, const std::string& stream) {
    const auto packets = probeStreamPackets(file, stream);
    if (!packets) return std::nullopt;
    return packets->end;
}

}  // namespace kiv::recorder::rig
