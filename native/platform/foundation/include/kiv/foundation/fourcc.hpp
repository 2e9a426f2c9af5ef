#pragma once
// Four-character codes as text, through the Mac OS Roman table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::foundation {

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
