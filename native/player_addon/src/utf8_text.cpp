#include "utf8_text.hpp"

#include <cstdint>

namespace kiv::player_addon {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length a lead byte announces and the range its second byte must fall in, which rules out
// overlong forms, surrogates and values above U+10FFFF. Zero length: not a lead byte.
struct LeadByte {
    int length = 0;
    uint8_t secondLow = 0x80;
    uint8_t secondHigh = 0xBF;
};

LeadByte leadByte(uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {2};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return {4};
    return {};
}

}  // namespace

std::string textFromBytes(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t index = 0;
    while (index < bytes.size()) {
        const auto byte = static_cast<uint8_t>(bytes[index]);
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
            ++index;
            continue;
        }
        const LeadByte lead = leadByte(byte);
        if (lead.length == 0) {
            text.append(kReplacement);
            ++index;
            continue;
        }
        // Take continuation bytes while they fit; the first that does not starts the next sequence.
        size_t taken = 1;
        while (taken < static_cast<size_t>(lead.length) && index + taken < bytes.size()) {
            const auto next = static_cast<uint8_t>(bytes[index + taken]);
            const uint8_t low = taken == 1 ? lead.secondLow : 0x80;
            const uint8_t high = taken == 1 ? lead.secondHigh : 0xBF;
            if (next < low || next > high) break;
            ++taken;
        }
        if (taken == static_cast<size_t>(lead.length)) {
            text.append(bytes.substr(index, taken));
        } else {
            text.append(kReplacement);
        }
        index += taken;
    }
    return text;
}

}  // namespace kiv::player_addon
