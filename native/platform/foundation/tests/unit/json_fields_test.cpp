/*
 * Checks the reader that turns JSON members into typed values and remembers its first failure.
 * Record readers ask for one member after another without testing for errors; the reader keeps the
 * kind, path and wanted type of the first failure, and finish returns either the record or that
 * error. The tests build two nested record types from a good document, then spoil single members
 * and compare the whole error. Later tests cover number ranges, text with lone surrogates and
 * values cut off for their depth, for which the document must come from readJson.
 */
#include "kiv/foundation/json_fields.hpp"

#include "kiv/foundation/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kiv::foundation {
namespace {

// The defaulted equality lets a test compare a whole record at once, absent optional members
// included.
struct Clip {
    std::string name;
    int64_t frames = 0;
    std::optional<double> gain;
    bool operator==(const Clip&) const = default;
};

// Holds one member for each shape the reader offers: plain values, lists, a nested record, a list
// of records, and optional forms of the last two.
struct Timeline {
    std::string title;
    bool looped = false;
    std::vector<int64_t> marks;
    std::vector<std::string> tags;
    Clip lead;
    std::optional<Clip> tail;
    std::vector<Clip> clips;
    std::optional<std::vector<Clip>> extras;
    bool operator==(const Timeline&) const = default;
};

// Serves for lead, tail, clips and extras alike. It needn't know its place in the document,
// because the reader it is given adds names such as lead.frames or clips[0].frames to the path.
Clip readClip(JsonFields& f) {
    Clip clip;
    clip.name = f.string("name");
    clip.frames = f.integer("frames");
    clip.gain = f.optionalNumber("gain");
    return clip;
}

// The order of the calls decides which error is reported when several members are wrong: title is
// read before looped, so its failure wins. Values read after a failure are never used, since
// finish returns the error instead.
JsonRead<Timeline> readTimeline(const nlohmann::json& json) {
    JsonFields f(json);
    Timeline t;
    t.title = f.string("title");
    t.looped = f.boolean("looped");
    t.marks = f.integers("marks");
    t.tags = f.strings("tags");
    t.lead = f.record("lead", readClip);
    t.tail = f.optionalRecord("tail", readClip);
    t.clips = f.records("clips", readClip);
    t.extras = f.optionalRecords("extras", readClip);
    return f.finish(t);
}

// The marks 2.0 and -3e2 are whole numbers in floating-point form and must read as integers. The
// unread member other must be ignored. The frame count 9007199254740993 is 2^53 + 1, which a
// double can't hold, so it would change if it went through one. A null tail and a missing extras
// both read as absent.
const char* const kGood = R"({"title":"t","looped":true,"marks":[0,2.0,-3e2],"tags":["a"],"other":{},
    "lead":{"name":"l","frames":1},"tail":null,"clips":[{"name":"c","frames":9007199254740993,"gain":0.5}]})";

TEST(JsonFields, ReadsRecordsListsAndOptionalMembers) {
    auto read = readTimeline(nlohmann::json::parse(kGood));
    ASSERT_TRUE(read) << jsonPathText(read.error().path);
    const Timeline expected{"t",
                            true,
                            {0, 2, -300},
                            {"a"},
                            Clip{"l", 1, std::nullopt},
                            std::nullopt,
                            {Clip{"c", 9007199254740993, 0.5}},
                            std::nullopt};
    EXPECT_EQ(*read, expected);
}

TEST(JsonFields, TheFirstFailureNamesItsPathAndWhatWasWanted) {
    using Kind = JsonReadError::Kind;
    struct Case {
        const char* change;  // merged into the good document
        Kind kind;
        const char* path;
        JsonType expected;
    };
    // A missing member is keyNotFound, a null one valueNotFound, a wrong type typeMismatch, and a
    // number that doesn't fit dataCorrupted. Null inside a list of integers counts as a type
    // mismatch, though null in a list of records is valueNotFound. The integers sit just past the
    // 64-bit limits: -9223372036854775809 is parsed as a double and rounds to exactly -2^63, so a
    // double of that value has to be refused although the integer itself would fit.
    const Case cases[] = {
        {R"({"title":null})", Kind::valueNotFound, "title", JsonType::string},
        {R"({"title":5,"looped":1})", Kind::typeMismatch, "title", JsonType::string},
        {R"({"looped":"yes"})", Kind::typeMismatch, "looped", JsonType::boolean},
        {R"({"marks":[1,"2"]})", Kind::typeMismatch, "marks[1]", JsonType::integer},
        {R"({"marks":[1,null]})", Kind::typeMismatch, "marks[1]", JsonType::integer},
        {R"({"marks":[0.5]})", Kind::dataCorrupted, "marks[0]", JsonType::integer},
        {R"({"marks":[9223372036854775808]})", Kind::dataCorrupted, "marks[0]", JsonType::integer},
        {R"({"marks":[9.3e18]})", Kind::dataCorrupted, "marks[0]", JsonType::integer},
        {R"({"marks":[-9223372036854775809]})", Kind::dataCorrupted, "marks[0]", JsonType::integer},
        {R"({"marks":[-9.3e18]})", Kind::dataCorrupted, "marks[0]", JsonType::integer},
        {R"({"marks":{}})", Kind::typeMismatch, "marks", JsonType::array},
        {R"({"tags":["a",1]})", Kind::typeMismatch, "tags[1]", JsonType::string},
        {R"({"lead":[]})", Kind::typeMismatch, "lead", JsonType::object},
        {R"({"lead":{"name":"l"}})", Kind::keyNotFound, "lead.frames", JsonType::integer},
        {R"({"tail":{"name":"l","frames":1,"gain":"loud"}})", Kind::typeMismatch, "tail.gain",
         JsonType::number},
        {R"({"clips":[{"name":"c","frames":1},null]})", Kind::valueNotFound, "clips[1]", JsonType::object},
        {R"({"clips":[{"name":"c","frames":1},7]})", Kind::typeMismatch, "clips[1]", JsonType::object},
        {R"({"clips":[{"name":"c","frames":1.5}]})", Kind::dataCorrupted, "clips[0].frames",
         JsonType::integer},
        {R"({"extras":[{"frames":1}]})", Kind::keyNotFound, "extras[0].name", JsonType::string},
    };
    for (const Case& c : cases) {
        nlohmann::json document = nlohmann::json::parse(kGood);
        // The update replaces whole top-level members and doesn't merge inside them, so a new lead
        // without frames really lacks that member.
        document.update(nlohmann::json::parse(c.change));
        auto read = readTimeline(document);
        ASSERT_FALSE(read) << c.change;
        EXPECT_EQ(read.error().kind, c.kind) << c.change;
        EXPECT_EQ(jsonPathText(read.error().path), c.path) << c.change;
        EXPECT_EQ(read.error().expected, c.expected) << c.change;
    }

    // Merging can't take a member away, so this case erases it.
    nlohmann::json missing = nlohmann::json::parse(kGood);
    missing.erase("clips");
    EXPECT_EQ(readTimeline(missing).error(), (JsonReadError{Kind::keyNotFound, {"clips"}, JsonType::array}));
    // A failure at the root has an empty path.
    EXPECT_EQ(readTimeline(nlohmann::json::array()).error(),
              (JsonReadError{Kind::typeMismatch, {}, JsonType::object}));
    EXPECT_EQ(readTimeline(nullptr).error(), (JsonReadError{Kind::valueNotFound, {}, JsonType::object}));
}

TEST(JsonFields, IntegerForms) {
    const nlohmann::json document = nlohmann::json::parse(R"({"whole":40.0,"big":18446744073709551615})");
    // Every check uses a new reader, because a reader keeps its first error.
    JsonFields whole(document);
    EXPECT_EQ(whole.integer("whole"), 40);
    EXPECT_TRUE(whole.ok());

    JsonFields literal(document);
    // In this mode 40.0 is refused for its form, although its value is whole. The optional read
    // returns nothing, and only the error tells this apart from an absent member.
    EXPECT_EQ(literal.optionalInteger("whole", JsonIntegers::literalsOnly), std::nullopt);
    EXPECT_EQ(literal.error(),
              (JsonReadError{JsonReadError::Kind::typeMismatch, {"whole"}, JsonType::integer}));

    JsonFields big(document);
    // The value 2^64 - 1 is written as an integer, so the form is accepted and the range is what
    // fails.
    big.integer("big", JsonIntegers::literalsOnly);
    EXPECT_EQ(big.error(), (JsonReadError{JsonReadError::Kind::dataCorrupted, {"big"}, JsonType::integer}));
}

TEST(JsonFields, FloatsUnsignedNumbersAndStringMaps) {
    using Kind = JsonReadError::Kind;
    // The member edge is the largest float written as a double, and huge lies beyond it.
    const nlohmann::json document = nlohmann::json::parse(
        R"({"f":0.12,"edge":3.4028234663852886e38,"huge":3.5e38,"id":18446744073709551615,"count":4294967295,
            "whole":2.0,"neg":-1,"list":[1,2.5,-0.0],"bad":[1,"2"],"map":{"b":"x","a":"y"},"wrongMap":{"a":1}})");
    // An empty error means that the read must succeed.
    struct Case {
        std::function<void(JsonFields&)> read;
        std::optional<JsonReadError> error;
    };
    // The second argument of unsignedInteger is the largest value allowed, and that value itself
    // still passes. Fractions and negative numbers are numbers that don't fit, so they give
    // dataCorrupted and not typeMismatch.
    const Case cases[] = {
        {[](JsonFields& f) { EXPECT_EQ(f.float32("f"), 0.12f); }, std::nullopt},
        {[](JsonFields& f) { EXPECT_EQ(f.float32("edge"), std::numeric_limits<float>::max()); },
         std::nullopt},
        {[](JsonFields& f) { f.float32("huge"); },
         JsonReadError{Kind::dataCorrupted, {"huge"}, JsonType::number}},
        {[](JsonFields& f) { EXPECT_EQ(f.unsignedInteger("id"), 18446744073709551615u); }, std::nullopt},
        {[](JsonFields& f) { EXPECT_EQ(f.unsignedInteger("count", 4294967295u), 4294967295u); },
         std::nullopt},
        {[](JsonFields& f) { EXPECT_EQ(f.unsignedInteger("whole"), 2u); }, std::nullopt},
        {[](JsonFields& f) { f.unsignedInteger("id", 4294967295u); },
         JsonReadError{Kind::dataCorrupted, {"id"}, JsonType::integer}},
        {[](JsonFields& f) { f.unsignedInteger("neg"); },
         JsonReadError{Kind::dataCorrupted, {"neg"}, JsonType::integer}},
        {[](JsonFields& f) { f.unsignedInteger("f"); },
         JsonReadError{Kind::dataCorrupted, {"f"}, JsonType::integer}},
        {[](JsonFields& f) {
             EXPECT_EQ(f.numbers("list"), (std::vector<double>{1, 2.5, -0.0}));
         },
         std::nullopt},
        {[](JsonFields& f) { f.numbers("bad"); },
         JsonReadError{Kind::typeMismatch, {std::string("bad"), size_t{1}}, JsonType::number}},
        {[](JsonFields& f) {
             EXPECT_EQ(f.stringMap("map"), (std::map<std::string, std::string>{{"a", "y"}, {"b", "x"}}));
         },
         std::nullopt},
        {[](JsonFields& f) { f.stringMap("wrongMap"); },
         JsonReadError{Kind::typeMismatch, {std::string("wrongMap"), std::string("a")}, JsonType::string}},
        {[](JsonFields& f) { f.stringMap("list"); },
         JsonReadError{Kind::typeMismatch, {"list"}, JsonType::object}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        JsonFields fields(document);
        cases[i].read(fields);
        // On success this compares with an empty optional, which also catches an error recorded by
        // a read whose value looked right.
        EXPECT_EQ(fields.error(), cases[i].error) << "case " << i;
    }
}

TEST(JsonFields, NumbersBeyondADoubleDoNotFit) {
    // The library's own parse throws on 1e400. Read in this mode, the document is accepted, and
    // the failure appears only when the member is asked for.
    const auto document =
        readJson(R"({"n":1e400,"m":-1e400,"list":[1,2e400],"ok":2.5})", JsonReading::answerable);
    ASSERT_TRUE(document.ok());
    using Kind = JsonReadError::Kind;
    // The error names the type that was asked for, so n reports a number in one case and an
    // integer in another.
    const std::vector<std::pair<std::function<void(JsonFields&)>, JsonReadError>> cases = {
        {[](JsonFields& f) { f.number("n"); }, {Kind::dataCorrupted, {"n"}, JsonType::number}},
        {[](JsonFields& f) { f.optionalNumber("m"); }, {Kind::dataCorrupted, {"m"}, JsonType::number}},
        {[](JsonFields& f) { f.integer("n"); }, {Kind::dataCorrupted, {"n"}, JsonType::integer}},
        {[](JsonFields& f) { f.optionalInteger("m"); }, {Kind::dataCorrupted, {"m"}, JsonType::integer}},
        {[](JsonFields& f) { f.integers("list"); }, {Kind::dataCorrupted, {"list", size_t{1}}, JsonType::integer}},
    };
    for (const auto& [read, error] : cases) {
        JsonFields fields(document.value());
        read(fields);
        EXPECT_EQ(fields.error(), error) << jsonPathText(error.path);
    }
    // Numbers out of range elsewhere in the document don't disturb a member that fits.
    JsonFields fine(document.value());
    EXPECT_EQ(fine.optionalNumber("ok"), 2.5);
    EXPECT_TRUE(fine.ok());
}

TEST(JsonFields, LoneSurrogatesAndCutValues) {
    const std::string replacement = "\xEF\xBF\xBD";
    // The escapes reach the parser as written, since the strings are raw. Member s has a low
    // surrogate alone and p a high one without its partner, while ok has a proper pair for
    // U+1F600. The 600 nested arrays go deeper than the reading keeps.
    const auto document =
        readJson(R"({"s":"a\udfffb","p":"/a\ud83d.mp4","ok":"/\ud83d\ude00","list":["\udc00"],)"
                 R"("map":{"k":"\ud800"},"n":[1,2e400],"deep":{"x":)" +
                     std::string(600, '[') + std::string(600, ']') + "}}",
                 JsonReading::answerable);
    ASSERT_TRUE(document.ok()) << document.error().message;
    using Kind = JsonReadError::Kind;
    // Replaced text would name a different file, so a string asked for as a path fails where a
    // plain string is accepted.
    const std::vector<std::pair<std::function<void(JsonFields&)>, JsonReadError>> failures = {
        {[](JsonFields& f) { f.string("p", JsonText::path); },
         {Kind::dataCorrupted, {"p"}, JsonType::string}},
        {[](JsonFields& f) { f.optionalString("p", JsonText::path); },
         {Kind::dataCorrupted, {"p"}, JsonType::string}},
        {[](JsonFields& f) { f.numbers("n"); }, {Kind::dataCorrupted, {"n", size_t{1}}, JsonType::number}},
    };
    for (const auto& [read, error] : failures) {
        JsonFields fields(document.value());
        read(fields);
        EXPECT_EQ(fields.error(), error) << jsonPathText(error.path);
    }
    // The cut value itself, read as anything, does not fit.
    const nlohmann::json* level = &document.value()["deep"]["x"];
    // The document is level 1 and deep is level 2. The 509 steps lead to the array at level 512,
    // whose first element stands in place of the nesting that was cut.
    for (int depth = 3; depth < 512; ++depth) level = &(*level)[0];  // "x" is the 3rd level
    const nlohmann::json holder = {{"cut", (*level)[0]}};
    // JSON text can't produce a binary value, so this type marks a cut without being mistaken for
    // real content.
    ASSERT_TRUE(holder["cut"].is_binary());
    // The kind is dataCorrupted for each wanted type, not typeMismatch, because the text may well
    // have held the right type there.
    for (const auto type : {JsonType::integer, JsonType::number, JsonType::string, JsonType::boolean,
                            JsonType::object, JsonType::array}) {
        JsonFields fields(holder);
        switch (type) {
            case JsonType::integer:
                fields.integer("cut");
                break;
            case JsonType::number:
                fields.number("cut");
                break;
            case JsonType::string:
                fields.string("cut");
                break;
            case JsonType::boolean:
                fields.boolean("cut");
                break;
            case JsonType::object:
                // The callback only gives record a result type; its value isn't looked at.
                fields.record("cut", [](JsonFields&) { return 0; });
                break;
            case JsonType::array:
                fields.strings("cut");
                break;
        }
        EXPECT_EQ(fields.error(), (JsonReadError{Kind::dataCorrupted, {"cut"}, type}));
    }
    // A reader placed directly on the cut value holds the error before any member is read, and
    // reports the path it was given.
    JsonFields cutRecord(holder["cut"], {"cut"});
    EXPECT_EQ(cutRecord.error(), (JsonReadError{Kind::dataCorrupted, {"cut"}, JsonType::object}));

    // Carried text reads with U+FFFD; a path with a proper pair is a path like any other.
    JsonFields carried(document.value());
    // The same p that failed as a path reads here as plain text. One reader serves for all of
    // these calls, so the final check shows that none of them recorded an error.
    EXPECT_EQ(carried.string("s"), "a" + replacement + "b");
    EXPECT_EQ(carried.optionalString("p"), "/a" + replacement + ".mp4");
    EXPECT_EQ(carried.string("ok", JsonText::path), "/\xF0\x9F\x98\x80");
    EXPECT_EQ(carried.strings("list"), std::vector<std::string>{replacement});
    EXPECT_EQ(carried.stringMap("map"), (std::map<std::string, std::string>{{"k", replacement}}));
    EXPECT_TRUE(carried.ok());
}

TEST(JsonFields, PathText) {
    // A dot stands only between a name and what comes before it, so neither a leading name nor an
    // index gets one. The explicit string and size_t values say whether a step is a name or an
    // index.
    EXPECT_EQ(jsonPathText({}), "");
    EXPECT_EQ(jsonPathText({std::string("video"), std::string("codec")}), "video.codec");
    EXPECT_EQ(jsonPathText({std::string("chain"), size_t{1}, std::string("key")}), "chain[1].key");
    EXPECT_EQ(jsonPathText({size_t{0}, std::string("key")}), "[0].key");
}

}  // namespace
}  // namespace kiv::foundation
