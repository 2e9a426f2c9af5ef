#pragma once
// Clips for the video-frames tests, generated with ffmpeg. Every picture carries its own frame
// number as a row of blocks across its top (bright for a set bit, least significant bit first), so a
// test can read back which picture it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kiv/media/pixel_buffer.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::video_frames::testing {

using testsupport::appendU32;
using testsupport::findBoxPayload;
using testsupport::getU32;
using testsupport::putU32;
using testsupport::readFileBytes;
using testsupport::replaceBoxPayload;
using testsupport::writeFileBytes;

// Where a numbered clip draws each picture's number: `bits` blocks `block` pixels wide along its top
// `rows` rows, bright for a set bit, least significant bit first.
struct NumberLayout {
    int width = 64;
    int height = 48;
    int block = 8;
    int bits = 8;
    int rows = 24;
};

// 320 x 240 pictures numbered up to 65535.
inline constexpr NumberLayout kLargeNumbers{320, 240, 20, 16, 40};

// `layout` (64x48 unless said) at `rate` frames a second, numbered, H.264 with a key frame every 15
// frames exactly (frames 0, 15, 30, ...) and, unless the options say otherwise, 2 B-frames.
inline std::filesystem::path makeNumberedClip(const std::filesystem::path& output, double seconds = 3,
                                              std::vector<std::string> codecOptions = {"-bf", "2"},
                                              const NumberLayout& layout = {}, int rate = 30) {
    const std::string numbered = "color=c=gray:s=" + std::to_string(layout.width) + "x" +
                                 std::to_string(layout.height) + ":r=" + std::to_string(rate) +
                                 ":d=" + std::to_string(seconds) + ",format=yuv420p,geq=lum='if(lt(Y\\," +
                                 std::to_string(layout.rows) + ")\\,if(bitand(N\\,pow(2\\,floor(X/" +
                                 std::to_string(layout.block) + ")))\\,235\\,16)\\,128)':cb=128:cr=128";
    std::vector<std::string> args{
        "-f",       "lavfi",   "-i", numbered, "-c:v",        "libx264", "-crf",          "12",
        "-pix_fmt", "yuv420p", "-g", "15",     "-keyint_min", "15",      "-sc_threshold", "0"};
    args.insert(args.end(), codecOptions.begin(), codecOptions.end());
    return testsupport::runFfmpeg(args, output);
}

// The frame number burnt into pixels of a numbered clip of `layout` (turned pictures excepted):
// BGRA, RGB (3 bytes a pixel; the green channel is read) or gray (1).
inline int frameNumber(const uint8_t* pixels, size_t bytesPerRow, size_t bytesPerPixel = 4,
                       const NumberLayout& layout = {}) {
    const size_t channel = bytesPerPixel >= 3 ? 1 : 0;
    int number = 0;
    for (int bit = 0; bit < layout.bits; ++bit) {
        const uint8_t* p = pixels + size_t(layout.rows / 2) * bytesPerRow +
                           size_t(bit * layout.block + layout.block / 2) * bytesPerPixel;
        if (p[channel] > 128) number |= 1 << bit;
    }
    return number;
}

inline int frameNumber(const media::PixelBuffer& buffer, const NumberLayout& layout = {}) {
    return frameNumber(buffer.baseAddress(), buffer.bytesPerRow(), 4, layout);
}

// The clip (one chunk, no B-frames) with its samples from `split` on under a second sample
// description: a copy of the first with another coded width.
inline void writeWithSecondDescription(const std::filesystem::path& source,
                                       const std::filesystem::path& output, uint32_t split) {
    auto bytes = readFileBytes(source);
    const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl"};
    auto at = [&](const char* box) {
        auto path = stbl;
        path.push_back(box);
        return path;
    };
    const size_t stsd = *findBoxPayload(bytes, at("stsd")), stsz = *findBoxPayload(bytes, at("stsz")),
                 stco = *findBoxPayload(bytes, at("stco"));
    ASSERT_EQ(getU32(bytes, stco + 4), 1u) << "one chunk expected";
    const uint32_t count = getU32(bytes, stsz + 8);
    uint32_t firstChunkBytes = 0;
    for (uint32_t i = 0; i < split; ++i) firstChunkBytes += getU32(bytes, stsz + 12 + 4 * i);
    const uint32_t chunkStart = getU32(bytes, stco + 8);
    const size_t entry = stsd + 8;
    const size_t entrySize = getU32(bytes, entry);
    std::vector<uint8_t> second(bytes.begin() + long(entry), bytes.begin() + long(entry + entrySize));
    second[8 + 24] = 0;
    second[8 + 25] = 32;  // width
    std::vector<uint8_t> descriptions(bytes.begin() + long(stsd), bytes.begin() + long(entry + entrySize));
    putU32(descriptions, 4, 2);
    descriptions.insert(descriptions.end(), second.begin(), second.end());
    std::vector<uint8_t> chunks{0, 0, 0, 0};
    appendU32(chunks, 2);
    appendU32(chunks, chunkStart);
    appendU32(chunks, chunkStart + firstChunkBytes);
    std::vector<uint8_t> runs{0, 0, 0, 0};
    appendU32(runs, 2);
    for (uint32_t v : {1u, split, 1u, 2u, count - split, 2u}) appendU32(runs, v);
    replaceBoxPayload(bytes, at("stco"), chunks);
    replaceBoxPayload(bytes, at("stsc"), runs);
    replaceBoxPayload(bytes, at("stsd"), descriptions);
    writeFileBytes(output, bytes);
}

}  // namespace kiv::video_frames::testing
