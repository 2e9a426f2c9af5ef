#pragma once
// Fixtures of the movie reader tests: clips made with ffmpeg, their stored sample tables as
// ffprobe reports them (edit list ignored, so times are the stored ones), and box patching.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media::testing {

struct ProbedPacket {
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool key = false;
    uint64_t size = 0;
    uint64_t position = 0;
};

// The packets of one stream in stored (decode) order.
inline std::vector<ProbedPacket> probePackets(const std::filesystem::path& file,
                                              const std::string& stream = "v:0") {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-ignore_editlist", "1", "-select_streams",
                                       stream, "-show_entries", "packet=pts,dts,duration,flags,size,pos",
                                       "-of", "csv=print_section=0", file.string()});
    std::vector<ProbedPacket> packets;
    if (!run.ok() || !run->status.success()) {
        ADD_FAILURE() << "ffprobe failed for " << file;
        return packets;
    }
    std::istringstream lines(run->standardOutput);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) f.push_back(field);
        if (f.size() < 6) continue;
        // ffprobe prints the fields in its own order: pts, dts, duration, size, pos, flags.
        packets.push_back(ProbedPacket{std::stoll(f[0]), std::stoll(f[1]), std::stoll(f[2]),
                                       f[5].find('K') != std::string::npos, std::stoull(f[3]),
                                       std::stoull(f[4])});
    }
    return packets;
}

inline testsupport::ClipOptions clipOptions(double seconds, const std::string& codec,
                                            std::vector<std::string> videoOptions = {}, bool audio = false) {
    testsupport::ClipOptions o;
    o.seconds = seconds;
    o.videoCodec = codec;
    o.videoOptions = std::move(videoOptions);
    o.audio = audio;
    return o;
}

inline std::vector<uint8_t> readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The offset of the payload of the box at `path` (e.g. {"moov", "trak", "tkhd"}: first match at
// each level), searching from the top of the file; nothing when it is not there. Handles only the
// plain containers these fixtures have.
inline std::optional<size_t> findBoxPayload(const std::vector<uint8_t>& bytes,
                                            const std::vector<std::string>& path) {
    size_t begin = 0, end = bytes.size();
    std::optional<size_t> found;
    for (const std::string& name : path) {
        found.reset();
        size_t at = begin;
        while (at + 8 <= end) {
            const uint64_t size = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 |
                                  uint64_t(bytes[at + 2]) << 8 | bytes[at + 3];
            if (size < 8 || at + size > end) break;
            if (std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4) == name) {
                found = at + 8;
                begin = at + 8;
                end = at + size_t(size);
                break;
            }
            at += size_t(size);
        }
        if (!found) return std::nullopt;
    }
    return found;
}

inline void putU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

inline uint32_t getU32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | bytes[at + i];
    return v;
}

inline void appendU32(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.resize(bytes.size() + 4);
    putU32(bytes, bytes.size() - 4, value);
}

// Replaces the payload of the box at `path` and corrects the sizes of it and every box around it.
// Only for files whose sample data comes before the movie header, so no chunk offset moves.
inline void replacePayload(std::vector<uint8_t>& bytes, const std::vector<std::string>& path,
                           const std::vector<uint8_t>& payload) {
    std::vector<size_t> headers;
    for (size_t depth = 1; depth <= path.size(); ++depth) {
        const auto at =
            findBoxPayload(bytes, std::vector<std::string>(path.begin(), path.begin() + long(depth)));
        ASSERT_TRUE(at) << path[depth - 1];
        headers.push_back(*at - 8);
    }
    const size_t header = headers.back();
    const size_t oldSize = getU32(bytes, header);
    const long delta = long(payload.size() + 8) - long(oldSize);
    bytes.erase(bytes.begin() + long(header + 8), bytes.begin() + long(header + oldSize));
    bytes.insert(bytes.begin() + long(header + 8), payload.begin(), payload.end());
    for (size_t h : headers) putU32(bytes, h, uint32_t(long(getU32(bytes, h)) + delta));
}

}  // namespace kiv::media::testing
