#pragma once
// Byte surgery on generated movie files: some layouts (a second sample description, 64-bit chunk
// offsets, an exact matrix) cannot be asked of the ffmpeg program, so tests patch its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/testsupport/testsupport.hpp"

namespace kiv::testsupport {

inline std::vector<uint8_t> readFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFileBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Big-endian 32-bit fields, as every box header and table entry stores them.
inline uint32_t getU32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | bytes[at + i];
    return v;
}

inline void putU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

inline void appendU32(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.resize(bytes.size() + 4);
    putU32(bytes, bytes.size() - 4, value);
}

// The offset of the payload of the box at `path` (e.g. {"moov", "trak", "tkhd"}: first match at
// each level), searching from the top of the file; nothing when it is not there. Handles only the
// plain 32-bit-sized boxes that generated fixtures have.
inline std::optional<size_t> findBoxPayload(const std::vector<uint8_t>& bytes,
                                            const std::vector<std::string>& path) {
    size_t begin = 0, end = bytes.size();
    std::optional<size_t> found;
    for (const std::string& name : path) {
        found.reset();
        for (size_t at = begin; at + 8 <= end;) {
            const size_t size = getU32(bytes, at);
            if (size < 8 || at + size > end) break;
            if (std::memcmp(&bytes[at + 4], name.data(), 4) == 0) {
                found = at + 8;
                begin = at + 8;
                end = at + size;
                break;
            }
            at += size;
        }
        if (!found) return std::nullopt;
    }
    return found;
}

// Replaces the payload of the innermost of the boxes whose headers start at `headers` (each inside
// the one before) and corrects the sizes of it and every box around it. Only for files whose sample
// data comes before the movie header, so no chunk offset moves.
inline void replaceNestedPayload(std::vector<uint8_t>& bytes, const std::vector<size_t>& headers,
                                 const std::vector<uint8_t>& payload) {
    const size_t header = headers.back();
    const size_t oldSize = getU32(bytes, header);
    const long delta = long(payload.size() + 8) - long(oldSize);
    bytes.erase(bytes.begin() + long(header + 8), bytes.begin() + long(header + oldSize));
    bytes.insert(bytes.begin() + long(header + 8), payload.begin(), payload.end());
    for (size_t h : headers) putU32(bytes, h, uint32_t(long(getU32(bytes, h)) + delta));
}

// Replaces the payload of the box at `path` (see replaceNestedPayload).
inline void replaceBoxPayload(std::vector<uint8_t>& bytes, const std::vector<std::string>& path,
                              const std::vector<uint8_t>& payload) {
    std::vector<size_t> headers;
    for (size_t depth = 1; depth <= path.size(); ++depth) {
        const auto at =
            findBoxPayload(bytes, std::vector<std::string>(path.begin(), path.begin() + long(depth)));
        ASSERT_TRUE(at) << path[depth - 1];
        headers.push_back(*at - 8);
    }
    replaceNestedPayload(bytes, headers, payload);
}

// Calls `visit` with the offset and size of the payload of every box of type `type`, at any depth
// inside the containers that hold tracks, their tables and movie fragments, in file order.
template <class Visit>
void forEachBoxPayload(const std::vector<uint8_t>& bytes, std::string_view type, Visit visit,
                       size_t begin = 0, std::optional<size_t> end = std::nullopt) {
    static constexpr std::string_view kContainers[] = {"moov", "trak", "mdia", "minf", "stbl",
                                                       "edts", "mvex", "moof", "traf"};
    const size_t stop = end.value_or(bytes.size());
    for (size_t at = begin; at + 8 <= stop;) {
        const size_t size = getU32(bytes, at);
        if (size < 8 || at + size > stop) break;
        const std::string_view name(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        if (name == type) visit(at + 8, size - 8);
        if (std::find(std::begin(kContainers), std::end(kContainers), name) != std::end(kContainers))
            forEachBoxPayload(bytes, type, visit, at + 8, at + size);
        at += size;
    }
}

// The offset of the payload of the first box of type `type` among the boxes from `begin` to `end`.
inline std::optional<size_t> findChildPayload(const std::vector<uint8_t>& bytes, size_t begin, size_t end,
                                              std::string_view type) {
    for (size_t at = begin; at + 8 <= end;) {
        const size_t size = getU32(bytes, at);
        if (size < 8 || at + size > end) break;
        if (std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4) == type) return at + 8;
        at += size;
    }
    return std::nullopt;
}

inline uint64_t getU64(const std::vector<uint8_t>& bytes, size_t at) {
    return uint64_t(getU32(bytes, at)) << 32 | getU32(bytes, at + 4);
}

inline void putU64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
    putU32(bytes, at, uint32_t(value >> 32));
    putU32(bytes, at + 4, uint32_t(value));
}

// In a fragmented movie, every sample stated to last `duration` units of its track's time scale: the
// runs' own durations ('trun'), the fragments' defaults ('tfhd') and the movie's ('trex').
inline void setFragmentSampleDurations(std::vector<uint8_t>& bytes, uint32_t duration) {
    forEachBoxPayload(bytes, "trex", [&](size_t at, size_t) { putU32(bytes, at + 12, duration); });
    forEachBoxPayload(bytes, "tfhd", [&](size_t at, size_t) {
        const uint32_t flags = getU32(bytes, at) & 0xFFFFFF;
        size_t field = at + 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0);
        if (flags & 0x8) putU32(bytes, field, duration);
    });
    forEachBoxPayload(bytes, "trun", [&](size_t at, size_t) {
        const uint32_t flags = getU32(bytes, at) & 0xFFFFFF;
        if (!(flags & 0x100)) return;
        const uint32_t count = getU32(bytes, at + 4);
        const size_t first = at + 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
        size_t entry = 0;
        for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u}) entry += flags & bit ? 4 : 0;
        for (uint32_t i = 0; i < count; ++i) putU32(bytes, first + i * entry, duration);
    });
}

// In a fragmented movie, every fragment stated to start `seconds` later than it does: its 'tfdt'
// (version 1, as the ffmpeg program writes it) moved on its track's time scale.
inline void delayFragments(std::vector<uint8_t>& bytes, uint64_t seconds) {
    std::vector<std::pair<uint32_t, uint32_t>> timeScales;  // track id, time scale
    forEachBoxPayload(bytes, "trak", [&](size_t at, size_t size) {
        const auto tkhd = findChildPayload(bytes, at, at + size, "tkhd");
        const auto mdia = findChildPayload(bytes, at, at + size, "mdia");
        if (!tkhd || !mdia) return;
        const auto mdhd = findChildPayload(bytes, *mdia, at + size, "mdhd");
        if (!mdhd) return;
        const size_t wide = bytes[*tkhd] == 1 ? 8 : 0;
        timeScales.emplace_back(getU32(bytes, *tkhd + 12 + wide), getU32(bytes, *mdhd + 12 + wide));
    });
    forEachBoxPayload(bytes, "traf", [&](size_t at, size_t size) {
        const auto tfhd = findChildPayload(bytes, at, at + size, "tfhd");
        const auto tfdt = findChildPayload(bytes, at, at + size, "tfdt");
        ASSERT_TRUE(tfhd && tfdt);
        ASSERT_EQ(bytes[*tfdt], 1) << "a 64-bit 'tfdt'";
        const uint32_t id = getU32(bytes, *tfhd + 4);
        for (const auto& [track, scale] : timeScales)
            if (track == id) putU64(bytes, *tfdt + 4, getU64(bytes, *tfdt + 4) + seconds * scale);
    });
}

// An edit of an edit list: its length on the movie's time scale, where it starts on the media's
// (-1: an empty edit) and its rate (0: a dwell on one picture).
struct EditEntry {
    uint32_t duration = 0;
    int64_t mediaTime = 0;
    uint16_t rate = 1;
};

// Replaces the edit list of the first track of a movie whose sample data comes before its header
// (as the ffmpeg program writes it with "-use_editlist 1"). The list is of version 0 (32-bit
// fields) unless a media time needs 64 bits.
inline void replaceEditList(std::vector<uint8_t>& bytes, const std::vector<EditEntry>& edits) {
    const bool wide = std::any_of(edits.begin(), edits.end(), [](const EditEntry& edit) {
        return edit.mediaTime != int64_t(int32_t(edit.mediaTime));
    });
    std::vector<uint8_t> payload;
    appendU32(payload, wide ? 1u << 24 : 0);  // version and flags
    appendU32(payload, uint32_t(edits.size()));
    for (const EditEntry& edit : edits) {
        if (wide) appendU32(payload, 0);
        appendU32(payload, edit.duration);
        if (wide) appendU32(payload, uint32_t(uint64_t(edit.mediaTime) >> 32));
        appendU32(payload, uint32_t(edit.mediaTime));
        appendU32(payload, uint32_t(edit.rate) << 16);
    }
    replaceBoxPayload(bytes, {"moov", "trak", "edts", "elst"}, payload);
}

// A 2 s H.264 movie of 160 x 120 at `output` whose edit list shows its first moment `edits` times
// over, a thousandth of a second each (the plain movie it is made from is left beside it as
// "<stem>-plain.mp4"). A reader that follows the edits one by one is busy for minutes before its
// first picture.
inline std::filesystem::path makeManyEditsMovie(const std::filesystem::path& output, size_t edits) {
    ClipOptions options;
    options.width = 160;
    options.height = 120;
    options.seconds = 2;
    options.videoOptions = {"-use_editlist", "1"};
    std::filesystem::path plain = output;
    plain.replace_filename(output.stem().string() + "-plain.mp4");
    std::vector<uint8_t> bytes = readFileBytes(makeClip(plain, options));
    replaceEditList(bytes, std::vector<EditEntry>(edits, {1, 0, 1}));
    writeFileBytes(output, bytes);
    return output;
}

// The ffmpeg program's options for a fragmented movie whose header has an edit list: holding the
// header back until its first fragment is known ("delay_moov"), it writes one edit without a length
// (the rest of the media) from the first picture shown. Each fragment's data is placed from the
// fragment's own start and no index trails the file, so the header may grow or shrink.
inline std::vector<std::string> fragmentedWithEditList() {
    return {"-movflags", "frag_keyframe+empty_moov+default_base_moof+delay_moov+skip_trailer"};
}

// An edit of a version 1 edit list, whose length and media start take 64 bits each.
struct WideEditEntry {
    uint64_t duration = 0;
    int64_t mediaTime = 0;
    uint16_t rate = 1;
};

// The payload of a version 1 edit list of `edits`.
inline std::vector<uint8_t> wideEditListPayload(const std::vector<WideEditEntry>& edits) {
    std::vector<uint8_t> payload;
    appendU32(payload, 1u << 24);  // version 1, no flags
    appendU32(payload, uint32_t(edits.size()));
    for (const WideEditEntry& edit : edits) {
        appendU32(payload, uint32_t(edit.duration >> 32));
        appendU32(payload, uint32_t(edit.duration));
        appendU32(payload, uint32_t(uint64_t(edit.mediaTime) >> 32));
        appendU32(payload, uint32_t(uint64_t(edit.mediaTime)));
        appendU32(payload, uint32_t(edit.rate) << 16);
    }
    return payload;
}

// A copy of `movie` whose first track's edit list is replaced by a version 1 one (for a movie whose
// header may move, as replaceEditList).
inline std::filesystem::path withWideEditList(const std::filesystem::path& movie,
                                              const std::filesystem::path& output,
                                              const std::vector<WideEditEntry>& edits) {
    std::vector<uint8_t> bytes = readFileBytes(movie);
    replaceBoxPayload(bytes, {"moov", "trak", "edts", "elst"}, wideEditListPayload(edits));
    writeFileBytes(output, bytes);
    return output;
}

// A copy of an H.264 movie whose sample data comes before its header (as the ffmpeg program writes
// it), with `count` bytes of its first picture's coded data inverted, from `at` bytes into that slice
// (counted from its end when negative). Near the slice's end the decoder conceals the damage; at its
// start it leaves nothing to decode.
inline std::filesystem::path damagedPictureCopy(const std::filesystem::path& movie,
                                                const std::filesystem::path& output, long at, size_t count) {
    std::vector<uint8_t> bytes = readFileBytes(movie);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Length-prefixed units from the start of the media data up to the first slice.
    size_t unit = text.find("mdat") + 4;
    uint32_t length = 0;
    while (unit + 5 < bytes.size()) {
        length = getU32(bytes, unit);
        const uint32_t type = bytes[unit + 4] & 0x1fu;
        if (type == 1 || type == 5) break;
        unit += 4 + length;
    }
    const size_t first = unit + 4 + size_t(at < 0 ? long(length) + at : at);
    for (size_t i = first; i < first + count; ++i) bytes[i] = uint8_t(~bytes[i]);
    writeFileBytes(output, bytes);
    return output;
}

// Replaces the edit list of the `track`-th track (from 0) of a movie whose sample data comes before
// its header with a version 1 one.
inline void replaceWideEditList(std::vector<uint8_t>& bytes, size_t track,
                                const std::vector<WideEditEntry>& edits) {
    const std::vector<uint8_t> payload = wideEditListPayload(edits);
    const auto moov = findBoxPayload(bytes, {"moov"});
    ASSERT_TRUE(moov);
    const size_t moovEnd = *moov - 8 + getU32(bytes, *moov - 8);
    std::optional<size_t> trak;
    size_t seen = 0;
    for (size_t at = *moov; at + 8 <= moovEnd && !trak; at += getU32(bytes, at)) {
        if (getU32(bytes, at) < 8) break;
        if (std::memcmp(&bytes[at + 4], "trak", 4) == 0 && seen++ == track) trak = at + 8;
    }
    ASSERT_TRUE(trak) << "track " << track;
    const size_t trakEnd = *trak - 8 + getU32(bytes, *trak - 8);
    const auto edts = findChildPayload(bytes, *trak, trakEnd, "edts");
    ASSERT_TRUE(edts) << "an edit list in track " << track;
    const auto elst = findChildPayload(bytes, *edts, *edts - 8 + getU32(bytes, *edts - 8), "elst");
    ASSERT_TRUE(elst);
    replaceNestedPayload(bytes, {*moov - 8, *trak - 8, *edts - 8, *elst - 8}, payload);
}

// A copy of a fragmented movie (written with "default_base_moof") whose first track fragment holds
// `runs` runs ('trun') of `count` samples each that take the fragment's defaults: a duration of 512
// and a size of 0. Each run takes 16 bytes of the file however many samples it claims.
inline std::filesystem::path withEmptyRuns(const std::filesystem::path& movie,
                                           const std::filesystem::path& output, size_t runs, uint32_t count) {
    std::vector<uint8_t> bytes = readFileBytes(movie);
    const auto traf = findBoxPayload(bytes, {"moof", "traf"});
    EXPECT_TRUE(traf);
    if (!traf) return output;
    const size_t trafEnd = *traf - 8 + getU32(bytes, *traf - 8);
    const auto tfhd = findChildPayload(bytes, *traf, trafEnd, "tfhd");
    const auto tfdt = findChildPayload(bytes, *traf, trafEnd, "tfdt");
    EXPECT_TRUE(tfhd && tfdt);
    if (!tfhd || !tfdt) return output;
    auto box = [](std::vector<uint8_t>& into, const char* type, const std::vector<uint32_t>& fields) {
        appendU32(into, uint32_t(8 + 4 * fields.size()));
        into.insert(into.end(), type, type + 4);
        for (uint32_t field : fields) appendU32(into, field);
    };
    std::vector<uint8_t> payload;
    // Defaults from the moof (0x20000), a default duration (0x8) and size (0x10).
    box(payload, "tfhd", {0x20018, getU32(bytes, *tfhd + 4), 512, 0});
    payload.insert(payload.end(), bytes.begin() + long(*tfdt - 8),
                   bytes.begin() + long(*tfdt - 8 + getU32(bytes, *tfdt - 8)));
    for (size_t i = 0; i < runs; ++i) box(payload, "trun", {0, count});
    replaceNestedPayload(bytes, {*findBoxPayload(bytes, {"moof"}) - 8, *traf - 8}, payload);
    writeFileBytes(output, bytes);
    return output;
}

// Damage to a movie's sound description for which libavformat refuses the whole file: "aac-empty"
// (an AAC configuration of length 0), "aac-huge" (of length 2^28 - 1), "aac-channels" (channel
// configuration 15), "flac-cut" (a 'dfLa' cut to 20 bytes), "opus-cut" (a 'dOps' cut to 6 bytes), and
// damage to its sample table: "stsz-cut" (an AAC track's sample size table listing 2^30 samples).
inline constexpr std::string_view kSoundDamages[] = {"aac-empty", "aac-huge", "aac-channels",
                                                     "flac-cut",  "opus-cut", "stsz-cut"};

// One second of 64x48 H.264 pictures at 30 fps under a sine tone, the sound track first, with its
// sound description damaged as `damage` (one of kSoundDamages) says.
inline std::filesystem::path makeMovieWithDamagedSound(const std::filesystem::path& output,
                                                       std::string_view damage) {
    const std::string codec = damage.starts_with("flac")   ? "flac"
                              : damage.starts_with("opus") ? "libopus"
                                                           : "aac";
    runFfmpeg({"-f",   "lavfi",   "-i",       "sine=f=440:d=1:sample_rate=48000",
               "-f",   "lavfi",   "-i",       "testsrc2=d=1:s=64x48:r=30",
               "-map", "0:a",     "-map",     "1:v",
               "-c:a", codec,     "-strict",  "-2",
               "-c:v", "libx264", "-pix_fmt", "yuv420p"},
              output);
    auto bytes = readFileBytes(output);
    const std::vector<std::string> stbl{"moov", "trak", "mdia", "minf", "stbl", "stsd"};
    std::vector<size_t> headers;
    for (size_t depth = 1; depth <= stbl.size(); ++depth) {
        const auto at =
            findBoxPayload(bytes, std::vector<std::string>(stbl.begin(), stbl.begin() + long(depth)));
        EXPECT_TRUE(at) << stbl[depth - 1];
        if (!at) return output;
        headers.push_back(*at - 8);
    }
    const size_t entry = headers.back() + 16;  // the sample description table's first entry
    const auto find = [&](std::string_view what) {
        const auto it = std::search(bytes.begin() + long(entry), bytes.end(), what.begin(), what.end(),
                                    [](uint8_t byte, char c) { return byte == uint8_t(c); });
        EXPECT_NE(it, bytes.end()) << what;
        return size_t(it - bytes.begin());
    };
    if (damage == "stsz-cut") {
        const auto sizes = findBoxPayload(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
        EXPECT_TRUE(sizes);
        if (!sizes) return output;
        putU32(bytes, *sizes + 4, 0);
        putU32(bytes, *sizes + 8, 1u << 30);
    } else if (codec == "aac") {
        // ffmpeg writes the decoder-specific information's length in four bytes.
        const size_t info = find(std::string_view("\x05\x80\x80\x80", 4)) + 1;
        const size_t config = info + 4;
        if (damage == "aac-empty") {
            bytes[info + 3] = 0;
        } else if (damage == "aac-huge") {
            for (size_t i = 0; i < 4; ++i) bytes[info + i] = i < 3 ? 0xFF : 0x7F;
        } else {
            // Object type (5 bits) and frequency index (4 bits), then the channel configuration.
            const uint32_t first = uint32_t(bytes[config]) << 8 | bytes[config + 1];
            const uint32_t patched = (first & ~uint32_t(0xF << 3)) | (15u << 3);
            bytes[config] = uint8_t(patched >> 8);
            bytes[config + 1] = uint8_t(patched);
        }
    } else {
        const std::string_view type = codec == "flac" ? "dfLa" : "dOps";
        const size_t header = find(type) - 4;
        const size_t kept = codec == "flac" ? 20 : 6;
        headers.push_back(entry);
        headers.push_back(header);
        const std::vector<uint8_t> cut(bytes.begin() + long(header + 8),
                                       bytes.begin() + long(header + 8 + kept));
        replaceNestedPayload(bytes, headers, cut);
    }
    writeFileBytes(output, bytes);
    return output;
}

}  // namespace kiv::testsupport
