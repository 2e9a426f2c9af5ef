/*
 * Converts between Mac OS Roman bytes and UTF-8, and between 32-bit four-character codes and their
 * text. One table, kUpperHalf, serves both directions: codePointOf indexes it by byte, and
 * macRomanFromCodePoint searches it for the code point. Writing a code goes byte to code point to
 * UTF-8; reading one decodes UTF-8 strictly and maps each character back, so text the character
 * set cannot hold yields nothing.
 */
#include "kiv/foundation/fourcc.hpp"

#include <array>

namespace kiv::foundation {

namespace {

// The upper half of the Mac OS Roman character set (0x80-0xFF), in the current mapping of the
// character set: 0xDB is the euro sign, 0xF0 the logo in the private use area.
constexpr std::array<char16_t, 128> kUpperHalf = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 0x80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 0x88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 0x90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 0x98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // 0xA0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // 0xA8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // 0xB0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // 0xB8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // 0xC0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // 0xC8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // 0xD0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // 0xD8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // 0xE0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // 0xE8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // 0xF0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // 0xF8
};

char32_t codePointOf(uint8_t byte) {
    // The table starts at 0x80, so byte 0x8E reads index 14, which is 0x00E9.
    return byte < 0x80 ? char32_t{byte} : char32_t{kUpperHalf[byte - 0x80]};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // For 0x00E9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // The table holds nothing outside the Basic Multilingual Plane.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one well-formed UTF-8 scalar value at `pos` and advances past it.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t& pos) {
    // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and pass
    // the ASCII test below.
    const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // The caller must ensure that pos lies inside the text; pos moves only on success.
    const uint8_t lead = byteAt(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Checked before the loop so that a sequence cut short is never read past the end.
    if (pos + length > text.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = byteAt(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum refuses overlong forms: 0xC1 0x81 decodes to 0x41, below 0x80. Surrogates and
    // values above 0x10FFFF are not scalar values.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += length;
    return cp;
}

}  // namespace

std::string macRomanToUtf8(uint8_t byte) {
    std::string out;
    appendUtf8(out, codePointOf(byte));
    return out;
}

std::optional<uint8_t> macRomanFromCodePoint(char32_t codePoint) {
    if (codePoint < 0x80) return static_cast<uint8_t>(codePoint);
    for (size_t i = 0; i < kUpperHalf.size(); ++i) {
        if (kUpperHalf[i] == codePoint) return static_cast<uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

std::string fourCharCodeText(uint32_t code) {
    std::string out;
    // Goes from the highest byte down, so the text reads in the order of the code's hexadecimal
    // digits.
    for (int shift = 24; shift >= 0; shift -= 8)
        appendUtf8(out, codePointOf(static_cast<uint8_t>(code >> shift)));
    return out;
}

std::optional<uint32_t> fourCharCodeFromText(std::string_view utf8) {
    uint32_t code = 0;
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // Fewer than four characters give nothing; this also keeps nextCodePoint's precondition.
        if (pos >= utf8.size()) return std::nullopt;
        const auto cp = nextCodePoint(utf8, pos);
        if (!cp) return std::nullopt;
        const auto byte = macRomanFromCodePoint(*cp);
        if (!byte) return std::nullopt;
        // The first character ends up in the highest byte, matching fourCharCodeText.
        code = (code << 8) | *byte;
    }
    // Counts characters, not bytes: four may take up to twelve bytes, but a fifth is refused.
    if (pos != utf8.size()) return std::nullopt;
    return code;
}

}  // namespace kiv::foundation
