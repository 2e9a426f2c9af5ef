/*
 * Turns bytes into Base64 text and back, in the standard or the URL alphabet. Encoding packs three
 * bytes into four characters of six bits each; decoding looks each character up in a table built
 * from the same alphabet strings, so the two directions cannot disagree. Decoding is all or
 * nothing: a length that cannot be right or a character outside the chosen alphabet gives no
 * value, not a partial one.
 */
#include "kiv/foundation/base64.hpp"

#include <array>

namespace kiv::foundation {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabetChars(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::url ? kUrl : kStandard;
}

// Byte to six-bit value, 0xFF for characters outside the alphabet.
std::array<uint8_t, 256> decodeTable(Base64Alphabet alphabet) {
    std::array<uint8_t, 256> table{};
    table.fill(0xFF);
    const std::string_view chars = alphabetChars(alphabet);
    for (size_t i = 0; i < chars.size(); ++i) table[static_cast<uint8_t>(chars[i])] = static_cast<uint8_t>(i);
    return table;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet, bool padding) {
    const std::string_view chars = alphabetChars(alphabet);
    std::string out;
    // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += chars[(group >> 18) & 0x3F];
        out += chars[(group >> 12) & 0x3F];
        out += chars[(group >> 6) & 0x3F];
        out += chars[group & 0x3F];
    }
    // One or two bytes remain. The single byte 0x4D gives the six-bit values 19 and 16, "TQ", then
    // "==" when padding is asked for.
    const size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += chars[(group >> 18) & 0x3F];
    out += chars[(group >> 12) & 0x3F];
    if (rest == 2) out += chars[(group >> 6) & 0x3F];
    if (padding) out.append(3 - rest, '=');
    return out;
}

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, bool padding) {
    return base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alphabet,
                        padding);
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, Base64Alphabet alphabet) {
    // Padding, when present, must complete the last group of four exactly.
    if (!text.empty() && text.back() == '=') {
        if (text.size() % 4 != 0) return std::nullopt;
        text.remove_suffix(1);
        // At most two are removed, so in "T===" one '=' stays behind and the table lookup refuses
        // it.
        if (!text.empty() && text.back() == '=') text.remove_suffix(1);
    }
    // A lone last character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;

    static const std::array<uint8_t, 256> kStandardTable = decodeTable(Base64Alphabet::standard);
    static const std::array<uint8_t, 256> kUrlTable = decodeTable(Base64Alphabet::url);
    const auto& table = alphabet == Base64Alphabet::url ? kUrlTable : kStandardTable;

    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t accumulator = 0;
    int bits = 0;
    for (const char ch : text) {
        const uint8_t value = table[static_cast<uint8_t>(ch)];
        if (value == 0xFF) return std::nullopt;
        accumulator = (accumulator << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
            // Drops the bits already written, leaving at most four, so the accumulator never
            // overflows on long text.
            accumulator &= (1u << bits) - 1;
        }
    }
    return out;
}

}  // namespace kiv::foundation
