/*
 * Checks the conversion between effect keys and their text form of three codes joined by slashes.
 * A code is read either as four characters or as 0x followed by eight more, and is printed in a
 * form that reads back as the same number. The tables cover parsing, printing and the round trip
 * between them, and the last test covers the flags and hash derived from a key.
 */
#include <optional>
#include <string>
#include <unordered_set>

#include "gtest/gtest.h"
#include "kiv/exporter/protocol/effect_key.hpp"
#include "kiv/foundation/fourcc.hpp"

namespace kiv::exporter {
namespace {
using kiv::foundation::fourCharCode;

// Length picks the form: 0x12 has four characters and is taken literally, while ten characters
// starting with a lower-case 0x are hexadecimal. A sign may take the first digit's place, so
// 0x+1756678 gives 0x01756678; a minus passes only when the value is zero. Length counts
// characters, not UTF-8 bytes.
TEST(EffectKeyTest, ParsesTextForms) {
    struct Case {
        const char* text;
        std::optional<EffectKey> key;
    };
    const EffectKey nbeq{fourCharCode("aufx"), fourCharCode("nbeq"), fourCharCode("appl")};
    const EffectKey musicNbeq{fourCharCode("aumf"), fourCharCode("nbeq"), fourCharCode("appl")};
    const Case cases[] = {
        {"aufx/nbeq/appl", nbeq},
        {"0x61756678/nbeq/appl", nbeq},
        {"0x61756d66/nbeq/appl", musicNbeq},
        {"0x61756D66/nbeq/appl", musicNbeq},
        {"0x+1756678/nbeq/appl", EffectKey{0x01756678, fourCharCode("nbeq"), fourCharCode("appl")}},
        {"0x-0000000/nbeq/appl", EffectKey{0, fourCharCode("nbeq"), fourCharCode("appl")}},
        {"0x12/nbeq/appl", EffectKey{fourCharCode("0x12"), fourCharCode("nbeq"), fourCharCode("appl")}},
        {"aufx/nbeq/ab c", EffectKey{fourCharCode("aufx"), fourCharCode("nbeq"), fourCharCode("ab c")}},
        {"aufx/nbeq/0xFFFFFFFF", EffectKey{fourCharCode("aufx"), fourCharCode("nbeq"), 0xFFFFFFFF}},
        // Mac OS Roman, not Latin-1: "é" is 0x8E, "π" is 0xB9.
        {"aufx/\u00e9\u03c0ab/appl", EffectKey{fourCharCode("aufx"), 0x8EB96162, fourCharCode("appl")}},
        {"aufx/nbeq/appl/", std::nullopt},
        {"aufx//appl", std::nullopt},
        {"aufx/nbeq", std::nullopt},
        {"", std::nullopt},
        {"/aufx/nbeq/appl", std::nullopt},
        {"0X61756678/nbeq/appl", std::nullopt},
        {"0x6175667/nbeq/appl", std::nullopt},
        {"0x-0000001/nbeq/appl", std::nullopt},
        {"0x+/nbeq/appl", std::nullopt},
        {"0x+-000000/nbeq/appl", std::nullopt},
        {"0x6175667g/nbeq/appl", std::nullopt},
        {"0x 1756678/nbeq/appl", std::nullopt},
        {"aufxx/nbeq/appl", std::nullopt},
        {"auf/nbeq/appl", std::nullopt},
        {"aufx/nb\u20ac\u4e2d/appl", std::nullopt},  // "€" is in the table, "中" is not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EffectKey::fromString(c.text), c.key) << c.text;
    }
}

// One byte that is a slash or a control character turns the whole code into hexadecimal: ab/c
// prints as 0x61622F63, since a bare slash would split the key. Bytes above 0x7F print as their
// Mac OS Roman characters.
TEST(EffectKeyTest, PrintsCodesAsCharactersOrHexadecimal) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {fourCharCode("aufx"), "aufx"},
        {fourCharCode("ab c"), "ab c"},
        {1, "0x00000001"},
        {fourCharCode("////"), "0x2F2F2F2F"},
        {fourCharCode("ab/c"), "0x61622F63"},
        {0x6162637F, "0x6162637F"},
        {0x61621F63, "0x61621F63"},
        {0x8EB96162, "\u00e9\u03c0ab"},
        {0xFFFFFFFF, "\u02c7\u02c7\u02c7\u02c7"},
        {0x7E20807E, "~ \u00c4~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FourCharCode::string(c.code), c.text) << std::hex << c.code;
        EXPECT_EQ(FourCharCode::code(c.text), c.code) << c.text;
    }
}

TEST(EffectKeyTest, DescriptionReadsBackAsTheSameKey) {
    // The literal 0x12 must not come back as a number, and a code of four spaces must not be
    // trimmed.
    const EffectKey keys[] = {
        {fourCharCode("aufx"), fourCharCode("nbeq"), fourCharCode("appl")},
        {1, fourCharCode("////"), 0x8EB96162},
        {0, 0x7F7F7F7F, 0xFFFFFFFF},
        {fourCharCode("0x12"), fourCharCode("ab c"), 0x20202020},
    };
    for (const auto& key : keys) {
        EXPECT_EQ(EffectKey::fromString(key.description()), key) << key.description();
    }
    EXPECT_EQ(keys[0].description(), "aufx/nbeq/appl");
    EXPECT_EQ(keys[1].description(), "0x00000001/0x2F2F2F2F/\u00e9\u03c0ab");
}

// The hash has to depend on position; a plain XOR of the codes would give {1, 2, 3} and {3, 2, 1}
// the same value.
TEST(EffectKeyTest, DerivedFlagsAndHashing) {
    auto nbeq = *EffectKey::fromString("aufx/nbeq/appl");
    EXPECT_TRUE(nbeq.isEffect());
    EXPECT_TRUE(nbeq.isApple());
    auto music = *EffectKey::fromString("aumf/abcd/Acme");
    EXPECT_TRUE(music.isEffect());
    EXPECT_FALSE(music.isApple());
    EXPECT_FALSE(EffectKey::fromString("aumu/abcd/appl")->isEffect());

    std::unordered_set<EffectKey> set{nbeq, music, nbeq};
    EXPECT_EQ(set.size(), 2u);
    // The three codes are not interchangeable.
    EXPECT_NE(std::hash<EffectKey>{}(EffectKey{1, 2, 3}), std::hash<EffectKey>{}(EffectKey{3, 2, 1}));
}

}  // namespace
}  // namespace kiv::exporter
