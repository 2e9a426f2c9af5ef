#include <cstdint>

#include "kiv/foundation/json.hpp"
#include "kiv/player/ffmpeg_decoder.hpp"

namespace kiv::player {

namespace {

// Characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character starting at `at` of valid UTF-8 text; returns its length.
size_t decodeAt(std::string_view text, size_t at, char32_t& c) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    c = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3F);
    return length;
}

}  // namespace

std::string errorOutputText(std::string_view bytes) {
    // Repair changes nothing exactly when the bytes already are valid UTF-8.
    if (foundation::repairUtf8(bytes) != bytes) return {};
    size_t begin = 0, end = bytes.size();
    while (begin < end) {
        char32_t c = 0;
        const size_t length = decodeAt(bytes, begin, c);
        if (!isWhiteSpace(c)) break;
        begin += length;
    }
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(bytes[start]) & 0xC0) == 0x80) --start;
        char32_t c = 0;
        decodeAt(bytes, start, c);
        if (!isWhiteSpace(c)) break;
        end = start;
    }
    return std::string(bytes.substr(begin, end - begin));
}

}  // namespace kiv::player
