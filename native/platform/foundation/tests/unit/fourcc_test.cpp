/*
 * Checks the conversions between 32-bit four-character codes, their UTF-8 text and the
 * little-endian codec tag. Static assertions settle the byte orders at compile time; the tests
 * then take codes to text and back, so that a mistake in one direction shows against the other.
 * Bytes from 0x80 up become multi-byte UTF-8, so the text of a code has four characters but can
 * have more than four bytes.
 */
#include "kiv/foundation/fourcc.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kiv::foundation {
namespace {

// The literal reads big-endian as written; the codec tag puts the first character in the lowest byte.
static_assert(fourCharCode("BGRA") == 0x42475241);
// The literal form takes the raw byte 0xA9, while the text form of the same code spells it as the
// UTF-8 pair C2 A9.
static_assert(fourCharCode("\xA9xyz") == 0xA978797A);
static_assert(littleEndianCodecTag(fourCharCode("avc1")) == 0x31637661);
static_assert(littleEndianCodecTag(littleEndianCodecTag(0x01020304)) == 0x01020304);

TEST(FourCharCode, LiteralAgreesWithItsText) {
    EXPECT_EQ(fourCharCodeText(fourCharCode("x420")), "x420");
    EXPECT_EQ(fourCharCodeFromText("hvc1"), fourCharCode("hvc1"));
    // The code is 0x6170636E and its tag 0x6E637061, which a little-endian host stores as the
    // bytes 61 70 63 6E.
    const uint32_t tag = littleEndianCodecTag(fourCharCode("apcn"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tag), 4), "apcn");  // little-endian host
}

TEST(FourCharCode, TextThroughTheMacRomanTable) {
    struct Case {
        uint32_t code;
        std::string text;
    };
    // Zero bytes are characters like any other, so those strings are built with an explicit
    // length; a plain literal would end at the first zero.
    const std::vector<Case> cases = {
        {0x61766331, "avc1"},
        {0x42475241, "BGRA"},
        {0x78343230, "x420"},
        {0x68766331, "hvc1"},
        {0x61707268, "aprh"},
        {0x6C70636D, "lpcm"},
        {0x00000000, std::string(4, '\0')},
        {0x61750000, std::string("au\0\0", 4)},
        {0xA978797A, "\xC2\xA9xyz"},                               // (c)xyz metadata key
        {0x80818283, "\xC3\x84\xC3\x85\xC3\x87\xC3\x89"},          // Ä Å Ç É
        {0xDBF0CAFF, "\xE2\x82\xAC\xEF\xA3\xBF\xC2\xA0\xCB\x87"},  // € logo no-break-space ˇ
        {0x011F7F20, "\x01\x1F\x7F "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fourCharCodeText(c.code), c.text) << std::hex << c.code;
        EXPECT_EQ(fourCharCodeFromText(c.text), c.code) << std::hex << c.code;
    }
}

TEST(FourCharCode, EveryByteRoundTripsThroughItsCharacter) {
    std::set<std::string> seen;
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text = macRomanToUtf8(static_cast<uint8_t>(byte));
        // Two bytes with one character would leave the way back ambiguous.
        EXPECT_TRUE(seen.insert(text).second) << "byte " << byte << " shares its character";
        const uint32_t code = 0x41414100u | static_cast<uint32_t>(byte);
        EXPECT_EQ(fourCharCodeFromText(fourCharCodeText(code)), code) << "byte " << byte;
    }
    EXPECT_EQ(macRomanFromCodePoint(U'\u00C4'), 0x80);
    EXPECT_EQ(macRomanFromCodePoint(U'\u2022'), 0xA5);
    EXPECT_EQ(macRomanFromCodePoint(U'\uF8FF'), 0xF0);
    EXPECT_EQ(macRomanFromCodePoint(U'\u02C7'), 0xFF);
    EXPECT_EQ(macRomanFromCodePoint(U'\u00A4'), std::nullopt);
}

TEST(FourCharCode, RejectsTextThatIsNotFourTableCharacters) {
    // The truncated entries are exactly four bytes long, so counting bytes instead of characters
    // would let them through.
    const std::vector<std::string> bad = {
        "",
        "abc",
        "abcde",
        "ab\xE2\x82",           // truncated €
        "abc\xC2",              // truncated two-byte sequence
        "abc\xC1\x81",          // overlong A
        "abc\xF0\x9F\x98\x80",  // emoji, not in the table
        "abc\xC5\xBE",          // ž, not in the table
    };
    for (const auto& text : bad) EXPECT_EQ(fourCharCodeFromText(text), std::nullopt) << text;
    // Eight bytes but four characters, so this is accepted; each euro sign maps to 0xDB.
    EXPECT_EQ(fourCharCodeFromText("ab\xE2\x82\xAC\xE2\x82\xAC"), 0x6162DBDBu);
}

}  // namespace
}  // namespace kiv::foundation
