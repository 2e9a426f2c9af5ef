#pragma once
// Sound fixtures shared by the tests that read audio: exactly known tones in any format, movies
// with chosen sound tracks, and the damaged files (cut short, disabled tracks, unknown codings)
// that only byte surgery on a generated file produces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::audiofixtures {

namespace fs = std::filesystem;
using testsupport::getU32;
using testsupport::readFileBytes;
using testsupport::runFfmpeg;
using testsupport::writeFileBytes;

inline constexpr int kRate = 48000;

// An exactly known tone, amplitude × sin(2π f t) in every channel, from ffmpeg's expression source
// (its sine source has a fixed amplitude, and letting ffmpeg upmix would scale the channels).
inline std::string toneSource(double amplitude, double frequency, double seconds, int channels = 1) {
    const std::string expression =
        std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(frequency) + "*t)";
    std::string expressions = expression;
    for (int i = 1; i < channels; ++i) expressions += "|" + expression;
    return "aevalsrc=" + expressions + ":s=" + std::to_string(kRate) + ":d=" + std::to_string(seconds);
}

inline double expectedSample(double amplitude, double frequency, int64_t frame) {
    return amplitude * std::sin(2 * std::numbers::pi * frequency * double(frame) / kRate);
}

// Half a second of a 0.5 × 440 Hz tone at 48 kHz.
inline fs::path makeToneFile(const fs::path& path, const std::vector<std::string>& codec, int channels = 1) {
    std::vector<std::string> args{"-f", "lavfi", "-i", toneSource(0.5, 440, 0.5, channels)};
    args.insert(args.end(), codec.begin(), codec.end());
    return runFfmpeg(args, path);
}

// A movie with a short picture track and the given audio tracks (amplitude, frequency each).
inline fs::path makeMovie(const fs::path& path, const std::vector<std::pair<double, double>>& tones,
                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=0.5"};
    for (const auto& [amplitude, frequency] : tones)
        args.insert(args.end(), {"-f", "lavfi", "-i", toneSource(amplitude, frequency, 0.5)});
    args.insert(args.end(), {"-map", "0"});
    for (size_t i = 0; i < tones.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 1)});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"});
    args.insert(args.end(), extra.begin(), extra.end());
    return runFfmpeg(args, path);
}

inline size_t find(const std::vector<uint8_t>& b, std::string_view tag, size_t from, size_t to) {
    for (size_t i = from; i + tag.size() <= to; ++i)
        if (std::equal(tag.begin(), tag.end(), b.begin() + std::ptrdiff_t(i),
                       [](char t, unsigned char c) { return static_cast<unsigned char>(t) == c; }))
            return i;
    return std::string::npos;
}

// Clears the enabled flag in the track header of every sound track of a QuickTime file.
inline void disableSoundTracks(const fs::path& path) {
    auto bytes = readFileBytes(path);
    for (size_t at = find(bytes, "trak", 0, bytes.size()); at != std::string::npos;) {
        const size_t end = at - 4 + getU32(bytes, at - 4);
        if (find(bytes, "soun", at, end) != std::string::npos) {
            const size_t header = find(bytes, "tkhd", at, end);
            ASSERT_NE(header, std::string::npos);
            bytes[header + 7] &= 0xFE;  // flags are the 3 bytes after the version byte
        }
        at = find(bytes, "trak", end, bytes.size());
    }
    writeFileBytes(path, bytes);
}

// Cuts a file in the middle; with a frame size, on a frame boundary of the data that starts after
// `dataTag`, so that nothing but the missing length shows the cut.
inline void truncateToHalf(const fs::path& path, std::string_view dataTag = {}, size_t frameBytes = 1) {
    auto bytes = readFileBytes(path);
    size_t size = bytes.size() / 2;
    if (!dataTag.empty()) {
        const size_t data = find(bytes, dataTag, 0, bytes.size()) + 8;
        size = data + (size - data) / frameBytes * frameBytes;
    }
    bytes.resize(size);
    writeFileBytes(path, bytes);
}

// Writes `bytes` over the first occurrence of `tag` found after `after` (e.g. to rename a coding).
inline void patchAfter(const fs::path& path, std::string_view after, std::string_view tag,
                       const std::vector<uint8_t>& replacement) {
    auto bytes = readFileBytes(path);
    const size_t anchor = find(bytes, after, 0, bytes.size());
    ASSERT_NE(anchor, std::string::npos);
    const size_t at = find(bytes, tag, anchor, bytes.size());
    ASSERT_NE(at, std::string::npos);
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + std::ptrdiff_t(at));
    writeFileBytes(path, bytes);
}

}  // namespace kiv::audiofixtures
