/*
 * Checks the encoder and decoder against fixed texts and against each other, in both alphabets,
 * with and without padding. Two tests read encoded text back to its bytes; the last gives the
 * decoder malformed text and expects no value at all, not the part that would decode.
 */
#include "kiv/foundation/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::foundation {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64Encode(bytes), text);
        const auto decoded = base64Decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
    }
}

TEST(Base64, UrlAlphabetWithAndWithoutPadding) {
    // These 24 bits split into the six-bit values 62, 63, 62, 63, the two digits on which the
    // alphabets differ.
    const std::string bytes = "\xFB\xFF\xBF";
    EXPECT_EQ(base64Encode(bytes), "+/+/");
    EXPECT_EQ(base64Encode(bytes, Base64Alphabet::url), "-_-_");
    EXPECT_EQ(base64Encode(std::string("\xFB\xFF"), Base64Alphabet::url), "-_8=");
    EXPECT_EQ(base64Encode(std::string("\xFB\xFF"), Base64Alphabet::url, false), "-_8");

    // Every length and both alphabets, with and without padding, read back to the same bytes.
    std::vector<uint8_t> data;
    for (int length = 0; length <= 40; ++length) {
        for (const auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
            for (const bool padding : {true, false}) {
                const std::string text = base64Encode(data, alphabet, padding);
                // Without padding only whole groups of three bytes fill four digits: 4 bytes give
                // 6 digits, or 8 characters when padded.
                EXPECT_EQ(text.size() % 4 == 0, padding || length % 3 == 0) << text;
                EXPECT_EQ(base64Decode(text, alphabet), data) << text;
            }
        }
        // Appended after the checks, so the first round covers empty input; the cast keeps the low
        // byte, so length 1 adds 348 - 256 = 92.
        data.push_back(static_cast<uint8_t>(length * 97 + 251));
    }
}

TEST(Base64, RefusesForeignCharactersAndBadLengths) {
    // A lone last digit, as in "Zm9vY", carries six bits, too few for a byte. The last two entries
    // are valid only in the other alphabet.
    const std::vector<std::pair<std::string, Base64Alphabet>> bad = {
        {"Z", Base64Alphabet::standard},      {"Zm9vY", Base64Alphabet::standard},
        {"Zg=", Base64Alphabet::standard},    {"Zg===", Base64Alphabet::standard},
        {"====", Base64Alphabet::standard},   {"Zg==Zg==", Base64Alphabet::standard},
        {"Zm9v\n", Base64Alphabet::standard}, {"Zm 9", Base64Alphabet::standard},
        {"-_8=", Base64Alphabet::standard},   {"+/8=", Base64Alphabet::url},
    };
    for (const auto& [text, alphabet] : bad) EXPECT_EQ(base64Decode(text, alphabet), std::nullopt) << text;
}

}  // namespace
}  // namespace kiv::foundation
