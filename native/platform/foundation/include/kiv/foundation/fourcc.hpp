#pragma once
// Four-character codes: the literal form, FFmpeg's codec-tag order, and text through the Mac OS
// Roman table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::foundation {

// The code of a four-character literal, big-endian as written: fourCharCode("BGRA") is 0x42475241.
// The array bound admits exactly four characters.
constexpr uint32_t fourCharCode(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
           uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

// A code in FFmpeg's codec-tag order (AVCodecParameters::codec_tag, libavformat's tag tables): the
// first character in the lowest byte, so 'avc1' becomes 0x31637661.
constexpr uint32_t littleEndianCodecTag(uint32_t code) {
    return (code >> 24) | ((code >> 8) & 0xFF00) | ((code << 8) & 0xFF0000) | (code << 24);
}

// The four bytes of the code, big-endian, each as its Mac OS Roman character in UTF-8; a zero byte
// becomes U+0000 (so the text always holds four characters).
std::string fourCharCodeText(uint32_t code);

// The UTF-8 text of one Mac OS Roman byte.
std::string macRomanToUtf8(uint8_t byte);
// The Mac OS Roman byte of one Unicode scalar value, when the table has it.
std::optional<uint8_t> macRomanFromCodePoint(char32_t codePoint);
// UTF-8 text of exactly four characters, each in the Mac OS Roman table, back to a code.
std::optional<uint32_t> fourCharCodeFromText(std::string_view utf8);

}  // namespace kiv::foundation
