#pragma once
// The one JSON writer of the system, and JSON reading.
//
// Writing goes through JsonValue, an ordered value tree that keeps 32-bit floats apart from doubles
// (0.12f prints 0.12, the double widened from it prints 0.11999999731779099). Each program picks a
// mode: compact or pretty, keys sorted or in insertion order, "/" escaped or not.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::foundation {

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;  // insertion order
    enum class Kind : uint8_t { null, boolean, integer, unsignedInteger, float64, float32, string, array, object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v_(b) {}
    JsonValue(int i) : v_(int64_t{i}) {}
    JsonValue(long i) : v_(int64_t{i}) {}
    JsonValue(long long i) : v_(int64_t{i}) {}
    JsonValue(unsigned u) : v_(uint64_t{u}) {}
    JsonValue(unsigned long u) : v_(uint64_t{u}) {}
    JsonValue(unsigned long long u) : v_(uint64_t{u}) {}
    JsonValue(double d) : v_(d) {}
    JsonValue(float f) : v_(f) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(std::string_view s) : v_(std::string(s)) {}
    JsonValue(Array a) : v_(std::move(a)) {}
    JsonValue(Object o) : v_(std::move(o)) {}

    static JsonValue object() { return JsonValue(Object{}); }
    static JsonValue array() { return JsonValue(Array{}); }
    // From a parsed document (object keys in nlohmann's order). Integers that fit in int64 become Int,
    // larger ones UInt; floating-point numbers become Double.
    static JsonValue fromNlohmann(const nlohmann::json& j);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }

    // On an object: replaces the value of an existing key in place, else appends. Returns *this.
    JsonValue& set(std::string key, JsonValue value);
    // On an array: appends. Returns *this.
    JsonValue& push(JsonValue value);
    // On an object: the value of a key, or nullptr.
    const JsonValue* find(std::string_view key) const;

    const Object& asObject() const { return std::get<Object>(v_); }
    const Array& asArray() const { return std::get<Array>(v_); }
    Object& asObject() { return std::get<Object>(v_); }
    Array& asArray() { return std::get<Array>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const { return std::get<int64_t>(v_); }
    uint64_t asUInt() const { return std::get<uint64_t>(v_); }
    double asDouble() const { return std::get<double>(v_); }
    float asFloat() const { return std::get<float>(v_); }

    bool operator==(const JsonValue&) const = default;

private:
    std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string, Array, Object> v_;
};

struct JsonWriteOptions {
    // Pretty: two-space indent, one member a line, `"key" : value`; an empty object or array still
    // spans lines ("{", an empty line, "}"). No line feed follows the document in any mode.
    bool pretty = false;
    bool sortKeys = false;  // by UTF-8 bytes
    bool escapeSlashes = false;  // "/" as "\/"
};

// Numbers print as the shortest text that reads back to the same value; integral doubles print
// without ".0" (30, not 30.0). A non-finite number fails the write with an error naming it. Strings
// that are not valid UTF-8 are written repaired (see repairUtf8).
Result<std::string> writeJson(const JsonValue& value, const JsonWriteOptions& options = {});

// How a document is read that holds what the parser cannot keep as written: a number beyond the
// range of a double (1e400, -1e999), a lone UTF-16 surrogate escape ("\udfff", which the grammar
// allows and a host writes when it cuts a string inside a pair), a value nested more than 512 levels.
enum class JsonReading : uint8_t {
    // The document is refused like any other bad text.
    strict,
    // The document is read so that a program can still read the rest of it (a request's id) and
    // answer; each such value is kept in a form that JsonFields refuses or reads safely:
    // - a number beyond the range of a double becomes +infinity or -infinity, which every number
    //   reader of JsonFields refuses as a value that does not fit;
    // - a string holding a lone surrogate keeps it as the surrogate's three-byte form (ED A0..BF
    //   80..BF, not UTF-8); JsonFields reads it as U+FFFD, or refuses it where the string is a
    //   path (JsonText::path); a key holding one reads with U+FFFD in its place;
    // - an array or object that would be the 513th level becomes a binary value, which every reader
    //   of JsonFields refuses as a value that does not fit; nothing inside it is kept.
    // Code reading the tree by hand must look for these itself, which is why this is not the default.
    answerable,
};

// Parses one JSON document without throwing. Invalid UTF-8 is repaired to U+FFFD first; documents
// nested more than 512 levels deep are refused when strict (so walking the result cannot exhaust
// the stack). The whole text is the document: a NUL byte anywhere in it is bad text, not its end.
Result<nlohmann::json> readJson(std::string_view text, JsonReading reading = JsonReading::strict);

// The members at the start of a JSON object whose values are strings, in order, as far as the text
// holds them whole and goes on as JSON after them: the head of a text cut short,
// {"id":"7","method":"probe","params":{"path":"/v…, gives id and method. The reading stops at the
// first value of another type, at the object's end, at a string cut off, and at anything that is
// not JSON (a NUL byte included); invalid UTF-8 reads as U+FFFD.
std::vector<std::pair<std::string, std::string>> leadingStringMembers(std::string_view text);

// Whether a string read in JsonReading::answerable mode holds a lone surrogate.
bool holdsLoneSurrogate(std::string_view text) noexcept;

// The text with each lone surrogate kept by JsonReading::answerable replaced by one U+FFFD.
std::string withoutLoneSurrogates(std::string text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repairUtf8(std::string_view text);
// The same in place, without a copy when the text is valid already (a long request line).
void makeValidUtf8(std::string& text);

// The length of the well-formed UTF-8 sequence that begins at `pos` of `text`, or 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, a code point beyond U+10FFFF, a
// truncated sequence). Allocates nothing.
size_t wellFormedUtf8Length(std::string_view text, size_t pos) noexcept;

}  // namespace kiv::foundation
