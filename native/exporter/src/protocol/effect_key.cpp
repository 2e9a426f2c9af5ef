/*
 * Converts an effect key of three 32-bit codes to text and back, the parts joined by slashes. A
 * code is written as characters when all four of its bytes are printable, and otherwise as "0x"
 * with eight hexadecimal digits; reading accepts both forms.
 */
#include "kiv/exporter/protocol/effect_key.hpp"

#include <charconv>
#include <cstdio>

#include "kiv/foundation/fourcc.hpp"

namespace kiv::exporter {

namespace {

// The slash is left out because fromString splits at it: a code holding one must go out in
// hexadecimal or the key would not read back. Bytes from 0x80 up count as printable.
bool isPrintableByte(uint8_t byte) {
    return (byte >= 0x20 && byte <= 0x7E && byte != '/') || byte >= 0x80;
}

// The hexadecimal reading of the eight characters after "0x": an optional sign, then digits of
// either case; the value must fit 32 bits, and a minus sign is only good for zero.
std::optional<uint32_t> parseHexCode(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // from_chars would take a second sign; the digits must be digits only.
    for (char c : digits) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc{} || end != digits.data() + digits.size() || value > UINT32_MAX)
        return std::nullopt;
    // "+0000001" gives 1 and "-0000000" gives 0, while "-0000001" is refused.
    if (negative && value != 0) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

std::string FourCharCode::string(uint32_t code) {
    // One unprintable byte sends the whole code to hexadecimal: 0x61750001 passes on 0x61 and
    // 0x75, stops at 0x00 and becomes "0x61750001". That is ten characters, plus the terminator in
    // text.
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!isPrintableByte(static_cast<uint8_t>(code >> shift))) {
            char text[11];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
            return text;
        }
    }
    return foundation::fourCharCodeText(code);
}

std::optional<uint32_t> FourCharCode::code(std::string_view text) {
    // The length is tested along with the prefix, so a four-character code that happens to begin
    // with "0x" is not taken for hexadecimal.
    if (text.size() == 10 && text.starts_with("0x")) return parseHexCode(text.substr(2));
    return foundation::fourCharCodeFromText(text);
}

std::optional<EffectKey> EffectKey::fromString(std::string_view text) {
    uint32_t codes[3];
    size_t count = 0;
    for (;;) {
        size_t slash = text.find('/');
        std::string_view piece = text.substr(0, slash);
        // Checked before the piece is stored, so a fourth piece, even the empty one after a
        // trailing slash, cannot write past codes. Too few pieces are caught after the loop.
        if (count == 3) return std::nullopt;
        auto code = FourCharCode::code(piece);
        if (!code) return std::nullopt;
        codes[count++] = *code;
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    if (count != 3) return std::nullopt;
    return EffectKey{codes[0], codes[1], codes[2]};
}

std::string EffectKey::description() const {
    return FourCharCode::string(type) + "/" + FourCharCode::string(subtype) + "/" +
           FourCharCode::string(manufacturer);
}

}  // namespace kiv::exporter
