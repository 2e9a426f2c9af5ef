// The envelope cache file. Every number is little-endian; the window count is stored as a 64-bit
// float, as the host reads it.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "kiv/audio/envelope.hpp"

namespace kiv::audio {
namespace {

static_assert(std::endian::native == std::endian::little, "the cache file is written in host order");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

constexpr size_t kHeaderSize = 16;

template <class T>
void put(uint8_t* out, T value) {
    std::memcpy(out, &value, sizeof value);
}

template <class T>
T get(const uint8_t* in) {
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

}  // namespace

std::vector<uint8_t> Envelope::encoded() const {
    const size_t count = rms.size();
    std::vector<uint8_t> bytes(kHeaderSize + 8 * count);
    put(bytes.data(), window);
    put(bytes.data() + 8, double(count));
    uint8_t* out = bytes.data() + kHeaderSize;
    auto putLevels = [&](const std::vector<float>& levels) {
        for (size_t i = 0; i < count; ++i, out += 4) {
            // The host takes every stored value as a measured level.
            const float value = i < levels.size() && levels[i] >= 0 ? levels[i] : 0.0f;
            put(out, value);
        }
    };
    putLevels(rms);
    putLevels(peak);
    return bytes;
}

std::optional<Envelope> Envelope::decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) return std::nullopt;
    const double countField = get<double>(bytes.data() + 8);
    // 2^63 and its negative are exactly representable; the range is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(countField) || countField < -kLimit || countField >= kLimit) return std::nullopt;
    const int64_t count = int64_t(countField);  // truncated toward zero: 2.7 reads as 2, -0.5 as 0
    if (count < 0) return std::nullopt;
    if (count > (std::numeric_limits<int64_t>::max() - int64_t(kHeaderSize)) / 8) return std::nullopt;
    if (uint64_t(bytes.size()) != uint64_t(kHeaderSize) + 8 * uint64_t(count)) return std::nullopt;

    Envelope envelope;
    envelope.window = get<double>(bytes.data());
    envelope.rms.resize(size_t(count));
    envelope.peak.resize(size_t(count));
    const uint8_t* in = bytes.data() + kHeaderSize;
    if (count > 0) {
        std::memcpy(envelope.rms.data(), in, size_t(count) * 4);
        std::memcpy(envelope.peak.data(), in + size_t(count) * 4, size_t(count) * 4);
    }
    return envelope;
}

}  // namespace kiv::audio
