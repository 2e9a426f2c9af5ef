/*
 * Fixes the exact text that writeJson() produces and what readJson() accepts, mostly with tables
 * of cases run through one loop. The writer tests cover layout, key order, number forms, escapes
 * and the refusal of non-finite numbers. The reader tests compare two modes: strict refuses huge
 * numbers, lone surrogates and too deep nesting, while answerable keeps or cuts them so that the
 * rest of the document can still be read. Syntax errors fail in both modes with a byte position.
 * The last test covers the UTF-8 repair on its own.
 */
#include "kiv/foundation/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kiv::foundation {
namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

constexpr JsonWriteOptions kCompactEscaped{.pretty = false, .sortKeys = false, .escapeSlashes = true};
constexpr JsonWriteOptions kSortedUnescaped{.pretty = false, .sortKeys = true, .escapeSlashes = false};
constexpr JsonWriteOptions kPrettySorted{.pretty = true, .sortKeys = true, .escapeSlashes = true};

// With no options the text is compact, in insertion order and with slashes left alone; tests
// further down rely on these defaults. A failed write is recorded here and gives an empty string.
std::string written(const JsonValue& value, const JsonWriteOptions& options = {}) {
    auto result = writeJson(value, options);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? result.value() : std::string();
}

TEST(JsonWriter, WritesEachMode) {
    struct Case {
        const char* label;
        JsonValue value;
        JsonWriteOptions options;
        std::string expected;
    };
    // The pretty form puts a space on both sides of the colon, indents by two spaces and leaves a
    // blank line inside an empty object or array. Keys sort by unsigned bytes: Z is 0x5A, z is
    // 0x7A and the accented letter starts with 0xC3, so it comes last; compared as signed chars it
    // would come before Z.
    const std::vector<Case> cases = {
        {"compact, slashes escaped", Object{{"path", "/a/b"}, {"r", 30.0}}, kCompactEscaped,
         R"({"path":"\/a\/b","r":30})"},
        {"sorted, slashes as they are", Object{{"b", "x/y"}, {"a", 1}}, kSortedUnescaped,
         R"({"a":1,"b":"x/y"})"},
        {"pretty, sorted at every level",
         Object{{"z", Object{{"y", true}, {"x", nullptr}}},
                {"a", Array{1, "s/t"}},
                {"m", Object{}},
                {"e", Array{}}},
         kPrettySorted,
         "{\n"
         "  \"a\" : [\n"
         "    1,\n"
         "    \"s\\/t\"\n"
         "  ],\n"
         "  \"e\" : [\n"
         "\n"
         "  ],\n"
         "  \"m\" : {\n"
         "\n"
         "  },\n"
         "  \"z\" : {\n"
         "    \"x\" : null,\n"
         "    \"y\" : true\n"
         "  }\n"
         "}"},
        {"empty object, pretty", JsonValue::object(), kPrettySorted, "{\n\n}"},
        {"empty array, compact", JsonValue::array(), kCompactEscaped, "[]"},
        {"sorted by UTF-8 bytes", Object{{"\xC3\xA9", 1}, {"z", 2}, {"Z", 3}, {"", 4}}, kSortedUnescaped,
         "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
        {"insertion order kept", Object{{"b", 1}, {"a", 2}, {"c", 3}}, {}, R"({"b":1,"a":2,"c":3})"},
        {"scalar at the top", "x", {}, R"("x")"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.value, c.options), c.expected) << c.label;
}

TEST(JsonWriter, OneDocumentInAllFourModes) {
    // The keys are inserted as url, id, tags, which differs from their sorted order id, tags, url,
    // so a mode that ignores sortKeys cannot pass.
    const JsonValue document = Object{{"url", "file:///tmp/a b"}, {"id", 7}, {"tags", Array{"x"}}};
    struct Case {
        bool pretty, sortKeys;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, false, R"({"url":"file:\/\/\/tmp\/a b","id":7,"tags":["x"]})"},
        {false, true, R"({"id":7,"tags":["x"],"url":"file:\/\/\/tmp\/a b"})"},
        {true, false,
         "{\n  \"url\" : \"file:\\/\\/\\/tmp\\/a b\",\n  \"id\" : 7,\n  \"tags\" : [\n    \"x\"\n  ]\n}"},
        {true, true,
         "{\n  \"id\" : 7,\n  \"tags\" : [\n    \"x\"\n  ],\n  \"url\" : \"file:\\/\\/\\/tmp\\/a b\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(document, {.pretty = c.pretty, .sortKeys = c.sortKeys, .escapeSlashes = true}),
                  c.expected)
            << "pretty " << c.pretty << " sorted " << c.sortKeys;
    }
}

TEST(JsonWriter, PrintsNumbersAsTheShortestTextThatReadsBack) {
    struct Case {
        JsonValue value;
        std::string expected;
    };
    // The shortest text depends on the type held: 29.97f prints as 29.97, but widened to double it
    // needs 29.969999313354492, so a float must not be converted on its way in. Whole numbers stay
    // plain up to 9007199254740991 for double and 16777215 for float; at 2^53 and 2^24 the
    // exponent form takes over. For small values the switch lies between 0.0001 and 1e-05. The
    // 64-bit integers keep every digit, which a detour through double would lose.
    const std::vector<Case> cases = {
        {double{29.97f}, "29.969999313354492"},
        {29.97f, "29.97"},
        {0.12f, "0.12"},
        {double{0.12f}, "0.11999999731779099"},
        {30.0, "30"},
        {30.0f, "30"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {-0.0, "-0"},
        {123456789012345.0, "123456789012345"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e16, "1e+16"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740992.0, "9.007199254740992e+15"},
        {1e15f, "1e+15"},
        {16777215.0f, "16777215"},
        {16777216.0f, "1.6777216e+07"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {1e20f, "1e+20"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
        {true, "true"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.value), c.expected);

    // The extreme forms read back to the very same doubles.
    for (const double d : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           1e-5, -1.2345678901234567e-200, 6.02214076e23}) {
        const auto read = readJson(written(Array{d}));
        ASSERT_TRUE(read.ok());
        // Compared exactly and not within a tolerance, since the printed text promises the same
        // double.
        EXPECT_EQ(read.value()[0].get<double>(), d);
    }
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The second case hides the bad number inside an array in an object: one such number makes the
    // whole write fail, and no partial text is returned.
    const std::vector<std::pair<JsonValue, std::string>> cases = {
        {nan, "The number NaN cannot be written as JSON."},
        {Object{{"a", Array{1, -inf}}}, "The number -infinity cannot be written as JSON."},
        {std::numeric_limits<float>::infinity(), "The number +infinity cannot be written as JSON."},
    };
    for (const auto& [value, message] : cases) {
        const auto result = writeJson(value, kPrettySorted);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, message);
    }
}

TEST(JsonWriter, EscapesStrings) {
    struct Case {
        std::string text;
        bool escapeSlashes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"say \"hi\" \\ bye", false, R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td\be\ff", false, R"("a\nb\rc\td\be\ff")"},
        {std::string("\x00\x01\x1f\x7f", 4), false, "\"\\u0000\\u0001\\u001f\x7f\""},
        {"/", true, R"("\/")"},
        {"/", false, R"("/")"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b",
         false,
         "\"a\xEF\xBF\xBD"
         "b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.text, {.escapeSlashes = c.escapeSlashes}), c.expected) << c.text;
    }
}

TEST(JsonValue, SetReplacesInPlaceAndFindLooksUp) {
    JsonValue value = JsonValue::object();
    // set() can be chained. Setting "a" again changes its value but keeps its first place, so "a"
    // is still written before "b".
    value.set("a", 1).set("b", 2).set("a", "again");
    EXPECT_EQ(written(value), R"({"a":"again","b":2})");
    ASSERT_NE(value.find("b"), nullptr);
    EXPECT_EQ(value.find("b")->asInt(), 2);
    EXPECT_EQ(value.find("c"), nullptr);
    // Looking up a key in something that is not an object gives null, just like a missing key.
    EXPECT_EQ(JsonValue(3).find("a"), nullptr);

    // A default-made value turns into an array on the first push().
    JsonValue list;
    list.push(1).push("two");
    EXPECT_EQ(written(list), R"([1,"two"])");
}

TEST(JsonReader, ReadsDocumentsIntoValues) {
    const auto read =
        readJson(R"({"i":-3,"u":30,"big":18446744073709551615,"d":1.5,"s":"x\/y","a":[true,null]})");
    ASSERT_TRUE(read.ok()) << read.error().message;
    // The kind follows the size of the number: -3 is an integer, and 18446744073709551615, too
    // large for int64_t, is an unsignedInteger. nlohmann stores the positive 30 as unsigned, yet
    // the value made from it must equal JsonValue(30).
    const JsonValue value = JsonValue::fromNlohmann(read.value());
    EXPECT_EQ(value.find("i")->kind(), JsonValue::Kind::integer);
    EXPECT_EQ(*value.find("u"), JsonValue(30));
    EXPECT_EQ(value.find("big")->kind(), JsonValue::Kind::unsignedInteger);
    EXPECT_EQ(value.find("big")->asUInt(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(*value.find("d"), JsonValue(1.5));
    EXPECT_EQ(value.find("s")->asString(), "x/y");
    EXPECT_EQ(*value.find("a"), JsonValue(Array{true, nullptr}));
    // nlohmann keeps object keys sorted, and so does the value made from it.
    EXPECT_EQ(written(value),
              R"({"a":[true,null],"big":18446744073709551615,"d":1.5,"i":-3,"s":"x/y","u":30})");
}

TEST(JsonReader, RefusesBadTextWithoutThrowing) {
    // Besides broken syntax the list holds a second value after the first ("1 2"), a number beyond
    // a double and a raw control character inside a string.
    const std::vector<std::string> bad = {"", "{", "[1,]", "tru", "1 2", "{\"a\" 1}", "1e400", "[\"\x01\"]"};
    for (const auto& text : bad) {
        const auto read = readJson(text);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error().message.rfind("The text is not valid JSON: ", 0), 0u) << read.error().message;
        EXPECT_EQ(read.error().message.back(), '.');
    }
    // Balanced brackets, so depth is the sole fault, and it has a message of its own without the
    // usual prefix.
    const auto deep = readJson(std::string(600, '[') + std::string(600, ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "The JSON text is nested more than 512 levels deep.");
    EXPECT_TRUE(readJson(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(JsonReader, ANulByteIsBadTextWherever) {
    using namespace std::string_literals;
    // Positions count from 1: the object takes 10 bytes, so the NUL after it is byte 11. The s
    // suffix keeps the NUL bytes in the string; a plain literal would end at the first one. The
    // space in the last case matters too, because \02 would be a single octal escape.
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"{\"id\":\"3\"}\0garbage"s, 11},
        {"{\"id\":\"3\"}\0"s, 11},
        {"\0"s, 1},
        {"[\"a\0b\"]"s, 4},
        {"[1,\0 2]"s, 4},
    };
    for (const auto& [text, byte] : cases) {
        // The answerable mode is no more lenient here, not even for a NUL after a complete
        // document.
        for (const auto mode : {JsonReading::strict, JsonReading::answerable}) {
            const auto read = readJson(text, mode);
            ASSERT_FALSE(read.ok()) << byte;
            EXPECT_EQ(read.error().message, "The text is not valid JSON: it breaks off or goes wrong at byte " +
                                                std::to_string(byte) + ".");
        }
    }
    // The escaped form is a character of a string like any other.
    const auto escaped = readJson(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped.ok());
    EXPECT_EQ(escaped.value()[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonReader, NumbersBeyondADoubleAreRefusedOrKeptAsInfinity) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::vector<double> numbers;  // the array read in keepAsInfinity mode
    };
    // The value decides, not the exponent as written: 0.00000000001e320 is 1e-11 times 1e320, or
    // 1e309, and overflows, while 100000000000000000000e288 is 1e20 times 1e288, or 1e308, and
    // fits. 1.7976931348623157e308 is the largest double; the same digits ending in 9 round past
    // it. The 400 nines show that a plain integer can overflow as well.
    const std::vector<Case> cases = {
        {"[1e400]", {kInf}},
        {"[-1e400]", {-kInf}},
        {"[1E+309, 1.5, -2e308]", {kInf, 1.5, -kInf}},
        {"[" + std::string(400, '9') + "]", {kInf}},
        {"[0.00000000001e320]", {kInf}},
        {"[1.7976931348623159e308]", {kInf}},
        {"[1e99999999999999999999999]", {kInf}},
        // Too small to tell from zero: zero in both modes, as before.
        {"[1e-400, -1e-99999999999999999999999]", {0.0, -0.0}},
        {"[1.7976931348623157e308]", {1.7976931348623157e308}},
        {"[100000000000000000000e288]", {1e308}},
    };
    for (const auto& [text, numbers] : cases) {
        const auto kept = readJson(text, JsonReading::answerable);
        ASSERT_TRUE(kept.ok()) << text << ": " << kept.error().message;
        ASSERT_EQ(kept.value().size(), numbers.size()) << text;
        bool huge = false;
        for (size_t i = 0; i < numbers.size(); ++i) {
            // Zeros compare equal whatever their sign, so the sign of -0.0 is not tested here.
            EXPECT_EQ(kept.value()[i].get<double>(), numbers[i]) << text << " [" << i << "]";
            huge = huge || std::isinf(numbers[i]);
        }
        // Strict mode must refuse exactly those texts that give an infinity in the other mode;
        // numbers that shrink to zero pass in both.
        EXPECT_EQ(readJson(text).ok(), !huge) << text;
    }

    // The rest of the document reads as written: keys, strings that look like numbers, nesting, and
    // numbers after the huge one in document order (not nlohmann's sorted key order).
    const auto request = readJson(R"({"z":1e400,"id":"7","params":{"s":"1e400","a":[2,-1e500,3]},"b":5})",
                                  JsonReading::answerable);
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request.value()["id"], "7");
    EXPECT_EQ(request.value()["z"].get<double>(), kInf);
    EXPECT_EQ(request.value()["params"]["s"], "1e400");
    EXPECT_EQ(request.value()["params"]["a"][0], 2);
    EXPECT_EQ(request.value()["params"]["a"][1].get<double>(), -kInf);
    EXPECT_EQ(request.value()["params"]["a"][2], 3);
    EXPECT_EQ(request.value()["b"], 5);

    // Bad text stays bad, with its byte position, in either mode.
    for (const std::string text : {"[1e400,]", "[1e400x]", "{\"a\":1e400 \"b\":1}"}) {
        const auto read = readJson(text, JsonReading::answerable);
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error().message.rfind("The text is not valid JSON: it breaks off or goes wrong at byte ", 0),
                  0u)
            << read.error().message;
    }
    // "1" with four more blanks is as long as "1e400", so the missing comma falls on the same byte
    // in both texts and the messages must match.
    EXPECT_EQ(readJson("{\"a\":1e400 \"b\":1}", JsonReading::answerable).error().message,
              readJson("{\"a\":1     \"b\":1}").error().message);
}

TEST(JsonReader, LoneSurrogatesAreRefusedOrKeptInTheirThreeByteForm) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string text;   // a one-string array
        std::string value;  // read as answerable
        bool strictReads;
    };
    const std::vector<Case> cases = {
        {R"(["x\udfff"])", "x\xED\xBF\xBF", false},
        {R"(["\ud83d"])", "\xED\xA0\xBD", false},
        {R"(["\ud83d\ude00"])", emoji, true},
        {R"(["\uD83D\uDE00"])", emoji, true},
        {R"(["\ude00\ud83d"])", "\xED\xB8\x80\xED\xA0\xBD", false},
        {R"(["\ud83d\ud83d\ude00"])", "\xED\xA0\xBD" + emoji, false},
        {R"(["\ud83dx\ude00"])", "\xED\xA0\xBDx\xED\xB8\x80", false},
        {R"(["\ud83d\n\t\"\\\/\u00e9\ufffd"])", "\xED\xA0\xBD\n\t\"\\/\xC3\xA9" + replacement, false},
        // An escaped backslash before "udfff" is no escape of a surrogate.
        {R"(["a\\udfff"])", "a\\udfff", true},
    };
    for (const auto& c : cases) {
        const auto kept = readJson(c.text, JsonReading::answerable);
        ASSERT_TRUE(kept.ok()) << c.text << ": " << kept.error().message;
        EXPECT_EQ(kept.value()[0].get<std::string>(), c.value) << c.text;
        // The check on the value read must agree with strict mode: what it flags is what strict
        // refuses.
        EXPECT_EQ(holdsLoneSurrogate(c.value), !c.strictReads) << c.text;
        EXPECT_EQ(readJson(c.text).ok(), c.strictReads) << c.text;
    }
    // Each three-byte surrogate becomes one U+FFFD, unlike in repairUtf8(), which gives three for
    // the same kind of bytes. A U+FFFD or a real emoji already in the text stays untouched.
    EXPECT_EQ(withoutLoneSurrogates("\xED\xA0\xBDx\xED\xB8\x80" + replacement + emoji),
              replacement + "x" + replacement + replacement + emoji);

    // Keys read with U+FFFD; the strings, numbers and keys after them read as written.
    const auto request =
        readJson(R"({"k\udfff":"\udfff","id":"7","n":[1e400,"\ud800",2]})", JsonReading::answerable);
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(request.value()["k" + replacement], "\xED\xBF\xBF");
    EXPECT_EQ(request.value()["id"], "7");
    EXPECT_TRUE(std::isinf(request.value()["n"][0].get<double>()));
    EXPECT_EQ(request.value()["n"][1], "\xED\xA0\x80");
    EXPECT_EQ(request.value()["n"][2], 2);

    // Bad text stays bad at the same byte.
    EXPECT_EQ(readJson(R"(["\udfff",])", JsonReading::answerable).error().message,
              readJson(R"(["\ufffd",])").error().message);
}

TEST(JsonReader, ValuesNestedTooDeepAreRefusedOrCut) {
    // Gives exactly that many arrays, one inside the other, the innermost empty.
    const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    for (const auto reading : {JsonReading::strict, JsonReading::answerable}) {
        // The limit is inclusive: 512 levels still read in both modes.
        EXPECT_TRUE(readJson(nested(512), reading).ok());
    }
    // The outer object is level 1, so "x" runs from level 2 to 601 and "a" from level 4 to 514.
    // Both cross the limit, while "id", "z" and the last two entries of "y" lie well above it and
    // must survive the cuts around them.
    const std::string deepRequest =
        R"({"id":"d","x":)" + nested(600) + R"(,"y":[{"a":)" + nested(511) + R"(},1e400,"\udfff"],"z":3})";
    EXPECT_EQ(readJson(deepRequest).error().message, "The JSON text is nested more than 512 levels deep.");
    const auto cut = readJson(deepRequest, JsonReading::answerable);
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    const nlohmann::json& document = cut.value();
    EXPECT_EQ(document["id"], "d");
    EXPECT_EQ(document["z"], 3);
    // The 512th level stays, with the 513th cut to a binary value in it ("x" is the 2nd level).
    const nlohmann::json* level = &document["x"];
    for (int depth = 2; depth < 512; ++depth) {
        // The shape is checked before stepping down, because [0] on a const empty array is
        // undefined behaviour in nlohmann.
        ASSERT_TRUE(level->is_array() && level->size() == 1) << depth;
        level = &(*level)[0];
    }
    ASSERT_EQ(level->size(), 1u);
    // JSON text never parses to a binary value, so the marker of a cut cannot be confused with
    // data that was read.
    EXPECT_TRUE((*level)[0].is_binary());
    // "a" (the 4th level) holds 511 levels: the last two are cut. What follows the cut reads as
    // written, the number and the surrogate kept included.
    const nlohmann::json* inner = &document["y"][0]["a"];
    for (int depth = 4; depth < 512; ++depth) inner = &(*inner)[0];
    EXPECT_TRUE((*inner)[0].is_binary());
    EXPECT_TRUE(std::isinf(document["y"][1].get<double>()));
    EXPECT_EQ(document["y"][2], "\xED\xBF\xBF");
}

TEST(JsonReader, RepairsInvalidUtf8) {
    // Raw bytes that are not UTF-8 are repaired even in strict mode, unlike an escaped lone
    // surrogate, which strict refuses. C0 and 80 are replaced one by one.
    const auto read = readJson("[\"a\xC0\x80z\"]");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()[0].get<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        const char* label;
        std::string input, expected;
    };
    // One U+FFFD stands for the longest run that could still have begun a valid character: E2 82
    // cut short gives one. Where the second byte is already impossible, as 80 is after E0, the
    // lead byte is replaced alone and each byte after it again, so E0 80 AF gives three. F4 8F BF
    // BF is U+10FFFF, the highest code point, and stays; F4 90 is beyond it.
    const std::vector<Case> cases = {
        {"valid text stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"overlong two bytes", "\xC0\x80", r + r},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"lone continuation",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"truncated at the end", "a\xE2\x82", "a" + r},
        {"truncated before ASCII",
         "\xF0\x9F\x98"
         "A",
         r + "A"},
        {"invalid lead bytes", "\xF5\xFF", r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.input), c.expected) << c.label;
}

}  // namespace
}  // namespace kiv::foundation
