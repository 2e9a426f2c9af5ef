/*
 * Pins down how records are turned into JSON and back, and how array entries are read by index. A
 * record type hands over a list of fields from a static jsonFields(); writeRecord() follows that
 * list to write, readRecord() follows it to read, and the list's order decides both the key order
 * and which failure is reported first. The later tests use JsonFields directly: reads return plain
 * values while the failure stays in the reader, to be taken out through finish() or error().
 */
#include "kiv/foundation/json_record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/json.hpp"

namespace kiv::foundation {
namespace {

struct Take {
    std::string name;
    std::optional<double> gain;
    // The range is checked on reading: 4294967295 is the largest value that fits, and 4294967296
    // is expected to fail as dataCorrupted instead of wrapping to 0.
    uint32_t pixels = 0;
    bool operator==(const Take&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("name", &Take::name), jsonField("gain", &Take::gain),
                          jsonField("pixels", &Take::pixels)};
    }
};

// Every kind of member the field list knows, keys in an order other than the alphabet's.
struct Session {
    std::string path;
    bool looped = false;
    // Read with JsonIntegers::literalsOnly, so 3.0 in the text is a type mismatch even though its
    // value is whole.
    int64_t frames = 0;
    double rate = 0;
    float level = 0;
    uint64_t device = 0;
    std::vector<int64_t> marks;
    std::vector<double> seconds;
    std::vector<std::string> tags;
    std::map<std::string, std::string> devices;
    Take lead;
    std::vector<Take> takes;
    std::optional<std::string> note;
    std::optional<int64_t> limit;
    std::optional<Take> tail;
    std::optional<std::vector<Take>> extras;
    // The round trip compares whole sessions with this. A member added to the struct but not to
    // jsonFields() comes back at its default, which shows once fullSession() gives it another
    // value.
    bool operator==(const Session&) const = default;

    // Moving an entry changes both the expected text of the writing test and which error wins when
    // two members are bad.
    static constexpr auto jsonFields() {
        return std::tuple{jsonField("path", &Session::path, JsonText::path),
                          jsonField("looped", &Session::looped),
                          jsonField("frames", &Session::frames, JsonIntegers::literalsOnly),
                          jsonField("rate", &Session::rate),
                          jsonField("level", &Session::level),
                          jsonField("device", &Session::device),
                          jsonField("marks", &Session::marks),
                          jsonField("seconds", &Session::seconds),
                          jsonField("tags", &Session::tags),
                          jsonField("devices", &Session::devices),
                          jsonField("lead", &Session::lead),
                          jsonField("takes", &Session::takes),
                          jsonField("note", &Session::note),
                          jsonField("limit", &Session::limit),
                          jsonField("tail", &Session::tail),
                          jsonField("extras", &Session::extras)};
    }
};

// The initializers are positional, so they must follow the order in which Session declares its
// members. Several values sit at an edge: 9007199254740993 is 2^53 + 1, which a detour through
// double would turn into 9007199254740992, and extras holds an empty list, which is not the same
// as being absent.
Session fullSession() {
    return Session{"/a/b.mov",
                   true,
                   -3,
                   29.97,
                   0.12f,
                   18446744073709551615u,
                   {0, 9007199254740993},
                   {0.5, -0.0},
                   {"x"},
                   {{"b", "2"}, {"a", "1"}},
                   Take{"lead", 1.5, 4294967295u},
                   {Take{"t", std::nullopt, 0}},
                   "n",
                   7,
                   Take{"tail", std::nullopt, 1},
                   std::vector<Take>{}};
}

// Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function returning a
// string cannot do. After a failure the empty string goes back to the caller.
std::string text(const JsonValue& value) {
    auto written = writeJson(value);
    EXPECT_TRUE(written.ok());
    return written.ok() ? *written : std::string();
}

TEST(JsonRecord, WritesInListOrderAndLeavesAbsentOptionalsOut) {
    // The sign of -0.0 is checked here, since the round trip cannot see it: -0.0 == 0.0. "devices"
    // comes out as a, b because std::map sorts its keys, whatever order they were given in.
    EXPECT_EQ(
        text(writeRecord(fullSession())),
        R"({"path":"/a/b.mov","looped":true,"frames":-3,"rate":29.97,"level":0.12,)"
        R"("device":18446744073709551615,"marks":[0,9007199254740993],"seconds":[0.5,-0],"tags":["x"],)"
        R"("devices":{"a":"1","b":"2"},"lead":{"name":"lead","gain":1.5,"pixels":4294967295},)"
        R"("takes":[{"name":"t","pixels":0}],"note":"n","limit":7,"tail":{"name":"tail","pixels":1},)"
        R"("extras":[]})");
    // An empty string and a zero are still written; the unset gain alone is left out.
    EXPECT_EQ(text(writeRecord(Take{})), R"({"name":"","pixels":0})");
}

TEST(JsonRecord, ReadsBackWhatItWrites) {
    Session sparse;
    // A gain of 0 is present, so it must come back as 0 and not as an empty optional.
    sparse.lead.gain = 0;
    for (const Session& session : {fullSession(), sparse}) {
        const auto document = readJson(text(writeRecord(session)));
        ASSERT_TRUE(document.ok());
        const auto read = readRecord<Session>(*document);
        ASSERT_TRUE(read) << jsonPathText(read.error().path);
        EXPECT_EQ(*read, session);
    }
}

TEST(JsonRecord, FailsAtTheFirstMemberInListOrderWithTheFieldsRules) {
    using Kind = JsonReadError::Kind;
    struct Case {
        const char* change;  // merged into a written full session
        JsonReadError error;
    };
    // In the first case both members are wrong and "looped" stands first in the text, yet "path"
    // is reported because it leads the field list. An integer that does not fit its member, such
    // as -1 for device, is dataCorrupted and not typeMismatch. In the last case the three nulls
    // pass as absent optionals, so the first failure is the null element inside extras.
    const Case cases[] = {
        {R"({"looped":1,"path":2})", {Kind::typeMismatch, {"path"}, JsonType::string}},
        {R"({"frames":3.0})", {Kind::typeMismatch, {"frames"}, JsonType::integer}},
        {R"({"device":-1})", {Kind::dataCorrupted, {"device"}, JsonType::integer}},
        {R"({"lead":{"name":"l","pixels":4294967296}})",
         {Kind::dataCorrupted, {"lead", "pixels"}, JsonType::integer}},
        {R"({"takes":[{"name":"t","pixels":0},{"pixels":0}]})",
         {Kind::keyNotFound, {std::string("takes"), size_t{1}, std::string("name")}, JsonType::string}},
        {R"({"note":null,"limit":null,"tail":null,"extras":[null]})",
         {Kind::valueNotFound, {std::string("extras"), size_t{0}}, JsonType::object}},
    };
    for (const Case& c : cases) {
        // Parsed afresh for each case, so that changes do not pile up.
        nlohmann::json document = *readJson(text(writeRecord(fullSession())));
        // update() replaces top-level members whole and stores null as a value; it does not merge
        // nested objects or delete keys.
        document.update(nlohmann::json::parse(c.change));
        const auto read = readRecord<Session>(document);
        ASSERT_FALSE(read) << c.change;
        EXPECT_EQ(read.error(), c.error) << c.change;
    }
}

TEST(JsonFieldsByPosition, ReadsShortListsAndIgnoresTheirTail) {
    using Kind = JsonReadError::Kind;
    const auto readRect = [](const char* json) {
        const auto document = nlohmann::json::parse(json);
        JsonFields fields(document);
        // Braces evaluate from left to right, so index 0 is read before index 1; arguments in
        // parentheses would leave the order open.
        const auto pair = [](JsonFields& p) { return std::pair{p.number(0), p.number(1)}; };
        const auto rect = fields.list("rect", [&](JsonFields& r) {
            return std::pair{r.list(0, pair), r.list(1, pair)};
        });
        return fields.finish(rect);
    };
    // "extra" and {} lie past the indexes asked for, so their wrong types do no harm.
    const auto good = readRect(R"({"rect":[[1,2,"extra"],[3.5,4],{}]})");
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, (std::pair{std::pair{1.0, 2.0}, std::pair{3.5, 4.0}}));

    struct Case {
        const char* json;
        JsonReadError error;
    };
    // A list that is too short fails as keyNotFound, with the missing index as the last step of
    // the path: [3] lacks its second number, hence rect, 1, 1. An object with a key "0" does not
    // pass for a list.
    const Case cases[] = {
        {R"({"rect":[[1,2]]})", {Kind::keyNotFound, {std::string("rect"), size_t{1}}, JsonType::array}},
        {R"({"rect":[[1,2],[3]]})",
         {Kind::keyNotFound, {std::string("rect"), size_t{1}, size_t{1}}, JsonType::number}},
        {R"({"rect":[[1,"2"],[3,4]]})",
         {Kind::typeMismatch, {std::string("rect"), size_t{0}, size_t{1}}, JsonType::number}},
        {R"({"rect":[null,[3,4]]})",
         {Kind::valueNotFound, {std::string("rect"), size_t{0}}, JsonType::array}},
        {R"({"rect":{"0":[1,2]}})", {Kind::typeMismatch, {"rect"}, JsonType::array}},
    };
    for (const Case& c : cases) {
        const auto read = readRect(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
}

TEST(JsonFieldsByPosition, ReadsAWholeDocumentThatIsAList) {
    const auto document = nlohmann::json::parse(R"(["a",[1,2],"b",[2.0]])");
    JsonFields list = JsonFields::ofList(document);
    ASSERT_EQ(list.count(), 4u);
    EXPECT_EQ(list.string(0), "a");
    EXPECT_EQ(list.integers(1, JsonIntegers::literalsOnly), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(list.ok());
    // The returned vector is dropped on purpose: 2.0 is no integer literal, and what counts is the
    // error kept in the reader, at entry 0 of entry 3.
    list.integers(3, JsonIntegers::literalsOnly);
    EXPECT_EQ(list.error(),
              (JsonReadError{JsonReadError::Kind::typeMismatch, {size_t{3}, size_t{0}}, JsonType::integer}));

    // The path is empty because the document itself has the wrong type.
    const auto object = nlohmann::json::parse("{}");
    EXPECT_EQ(JsonFields::ofList(object).error(),
              (JsonReadError{JsonReadError::Kind::typeMismatch, {}, JsonType::array}));
}

}  // namespace
}  // namespace kiv::foundation
