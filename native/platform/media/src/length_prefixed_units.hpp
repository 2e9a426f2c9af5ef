#pragma once
// The coded units of an H.264 or HEVC sample as MPEG-4 files store them: each after a big-endian
// length field of 1, 2 or 4 bytes, as the configuration record says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kiv::media::detail {

// The size of the length field, read from the configuration record's byte at `at` (4 in 'avcC',
// 21 in 'hvcC'); nothing when the record is missing, too short or damaged.
inline std::optional<size_t> unitLengthSize(const std::vector<uint8_t>& configuration, size_t at) {
    if (configuration.size() <= at) return std::nullopt;
    const size_t size = size_t(configuration[at] & 3) + 1;
    if (size == 3) return std::nullopt;
    return size;
}

enum class UnitWalk : uint8_t {
    stopped,  // `visit` answered true
    ended,    // every unit visited
    damaged,  // a length field runs past the sample's end, or is zero
};

// Calls `visit` with each unit of the sample, in order, until it answers true.
template <class Visit>
UnitWalk walkUnits(std::span<const uint8_t> data, size_t lengthSize, Visit visit) {
    size_t at = 0;
    while (data.size() - at > lengthSize) {
        size_t length = 0;
        for (size_t i = 0; i < lengthSize; ++i) length = (length << 8) | data[at + i];
        at += lengthSize;
        if (length == 0 || length > data.size() - at) return UnitWalk::damaged;
        if (visit(data.subspan(at, length))) return UnitWalk::stopped;
        at += length;
    }
    return UnitWalk::ended;
}

}  // namespace kiv::media::detail
