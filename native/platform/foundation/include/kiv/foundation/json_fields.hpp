#pragma once
// The one reader of JSON records: the members of an object read by key and type, nested records
// and lists of them included, and short lists read by position ([x, y]). The first member that
// cannot be read ends the reading; its failure names the path of the value (video.codec,
// chain[1].key) and what was wanted there. Each program words the failure for its peer; the reader
// itself writes no sentence.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::foundation {

// An object key or a zero-based array position.
using JsonPathElement = std::variant<std::string, size_t>;
using JsonPath = std::vector<JsonPathElement>;

// video, codec -> video.codec; chain, 1, key -> chain[1].key; a leading position reads "[0]".
std::string jsonPathText(const JsonPath& path);

// What a value was read as.
enum class JsonType : uint8_t { integer, number, string, boolean, object, array };

struct JsonReadError {
    enum class Kind : uint8_t {
        keyNotFound,    // path: the object's path followed by the missing key
        valueNotFound,  // a required value, or an element of a list of records, is null
        typeMismatch,   // the value is of another JSON type than `expected`
        dataCorrupted,  // the right JSON type, but the value does not fit (an integer with a fraction,
                        // a number beyond the range of a double)
    };

    Kind kind = Kind::dataCorrupted;
    JsonPath path;
    JsonType expected = JsonType::object;

    bool operator==(const JsonReadError&) const = default;
};

template <class T>
using JsonRead = Expected<T, JsonReadError>;

// How an integer member may be written.
enum class JsonIntegers : uint8_t {
    // 1920, 1920.0 or 1.92e3; a fraction, or a value outside the signed 64-bit range, does not fit.
    wholeNumbers,
    // Only a number written without fraction or exponent; any other number is of another type.
    literalsOnly,
};

// How a string member is meant. Only a document read as JsonReading::answerable holds strings with
// lone surrogates; elsewhere both forms read alike.
enum class JsonText : uint8_t {
    // Text that is only carried along (an id, a name): each lone surrogate reads as U+FFFD.
    carried,
    // The path of a file: a lone surrogate names no file, so such a value does not fit.
    path,
};

// Reads the members of one JSON object. A required member that is missing fails as keyNotFound,
// one that is null as valueNotFound; an optional member that is missing or null reads as absent.
// Keys no read names are ignored. A value cut for nesting too deep (see JsonReading) does not fit
// whatever is read there. After the first failure every read returns an empty value and
// records nothing, so a record's reader can read all its members and ask once at the end.
class JsonFields {
  public:
    // The record at `path` (empty for a whole document). A value that is not an object fails at once:
    // null as valueNotFound, anything else as typeMismatch, both at `path`.
    explicit JsonFields(const nlohmann::json& value, JsonPath path = {});

    std::string string(std::string_view key, JsonText form = JsonText::carried);
    double number(std::string_view key);
    int64_t integer(std::string_view key, JsonIntegers form = JsonIntegers::wholeNumbers);
    bool boolean(std::string_view key);
    // A number kept as a 32-bit float; one whose magnitude is beyond the largest float does not fit.
    float float32(std::string_view key);
    // A whole number from 0 to `maximum`; a fraction or a value outside that range does not fit.
    uint64_t unsignedInteger(std::string_view key, uint64_t maximum = std::numeric_limits<uint64_t>::max());

    std::optional<std::string> optionalString(std::string_view key, JsonText form = JsonText::carried);
    std::optional<double> optionalNumber(std::string_view key);
    std::optional<int64_t> optionalInteger(std::string_view key,
                                           JsonIntegers form = JsonIntegers::wholeNumbers);

    // Lists of plain values; an element of another type (null included) fails at its position. The
    // strings of a list or a map are carried text.
    std::vector<std::string> strings(std::string_view key);
    std::vector<int64_t> integers(std::string_view key, JsonIntegers form = JsonIntegers::wholeNumbers);
    std::vector<double> numbers(std::string_view key);
    // An object whose values are all strings, by key.
    std::map<std::string, std::string> stringMap(std::string_view key);

    // A nested record: read(JsonFields&) returns the record from the member's own fields.
    template <class Read>
    auto record(std::string_view key, Read read) -> std::invoke_result_t<Read, JsonFields&>;
    template <class Read>
    auto optionalRecord(std::string_view key, Read read)
        -> std::optional<std::invoke_result_t<Read, JsonFields&>>;

    // A list of records, each read by read(JsonFields&); a null element fails as valueNotFound.
    template <class Read>
    auto records(std::string_view key, Read read) -> std::vector<std::invoke_result_t<Read, JsonFields&>>;
    template <class Read>
    auto optionalRecords(std::string_view key, Read read)
        -> std::optional<std::vector<std::invoke_result_t<Read, JsonFields&>>>;

    // A member written as a list of values read by position, such as a point written as [x, y]:
    // read(JsonFields&) reads the list's elements with the position-taking readers below. Elements
    // no read names are not looked at.
    template <class Read>
    auto list(std::string_view key, Read read) -> std::invoke_result_t<Read, JsonFields&>;

    // The fields of a value that is a list, read by position; a value that is not a list fails at
    // once like a record that is not an object.
    static JsonFields ofList(const nlohmann::json& value, JsonPath path = {});

    // On the fields of a list: its length, and its elements by position. A position past the end
    // fails as keyNotFound.
    size_t count() const;
    double number(size_t position);
    std::string string(size_t position);
    std::vector<int64_t> integers(size_t position, JsonIntegers form = JsonIntegers::wholeNumbers);
    template <class Read>
    auto list(size_t position, Read read) -> std::invoke_result_t<Read, JsonFields&>;

    bool ok() const { return !error_.has_value(); }
    const std::optional<JsonReadError>& error() const { return error_; }
    const JsonPath& path() const { return path_; }

    // The record read, or the first failure.
    template <class T>
    JsonRead<T> finish(T value) const {
        if (error_) return *error_;
        return value;
    }

  private:
    using Visit = std::function<void(JsonFields&)>;

    JsonFields(const nlohmann::json& value, JsonPath path, JsonType type);

    // The member under `at` (a key of an object, a position of a list) when it is present, not null
    // and of `type`; else nullptr, having recorded a failure unless the member is optional and absent.
    const nlohmann::json* member(const JsonPathElement& at, JsonType type, bool required);
    std::optional<std::string> stringMember(const JsonPathElement& at, JsonText form, bool required);
    std::optional<double> numberMember(const JsonPathElement& at, bool required);
    std::optional<int64_t> integerMember(std::string_view key, JsonIntegers form, bool required);
    std::vector<int64_t> integerList(const JsonPathElement& at, JsonIntegers form);
    // Calls visit with the fields of the member record (or, for JsonType::array, of the member list);
    // false when it was not read.
    bool visitRecord(const JsonPathElement& at, bool required, const Visit& visit,
                     JsonType type = JsonType::object);
    // Calls visit with the fields of each element in turn, stopping at the first failure; false when
    // the list was not read.
    bool visitRecords(std::string_view key, bool required, const Visit& visit);
    JsonPath pathTo(JsonPathElement element) const;
    void fail(JsonReadError::Kind kind, JsonPath path, JsonType expected);
    void adopt(const JsonFields& nested);

    const nlohmann::json* object_ = nullptr;
    JsonPath path_;
    std::optional<JsonReadError> error_;
};

template <class Read>
auto JsonFields::record(std::string_view key, Read read) -> std::invoke_result_t<Read, JsonFields&> {
    std::invoke_result_t<Read, JsonFields&> value{};
    visitRecord(std::string(key), true, [&](JsonFields& fields) { value = read(fields); });
    return value;
}

template <class Read>
auto JsonFields::list(std::string_view key, Read read) -> std::invoke_result_t<Read, JsonFields&> {
    std::invoke_result_t<Read, JsonFields&> value{};
    visitRecord(
        std::string(key), true, [&](JsonFields& fields) { value = read(fields); }, JsonType::array);
    return value;
}

template <class Read>
auto JsonFields::list(size_t position, Read read) -> std::invoke_result_t<Read, JsonFields&> {
    std::invoke_result_t<Read, JsonFields&> value{};
    visitRecord(
        position, true, [&](JsonFields& fields) { value = read(fields); }, JsonType::array);
    return value;
}

template <class Read>
auto JsonFields::optionalRecord(std::string_view key, Read read)
    -> std::optional<std::invoke_result_t<Read, JsonFields&>> {
    std::optional<std::invoke_result_t<Read, JsonFields&>> value;
    visitRecord(std::string(key), false, [&](JsonFields& fields) { value = read(fields); });
    if (!ok()) return std::nullopt;
    return value;
}

template <class Read>
auto JsonFields::records(std::string_view key, Read read)
    -> std::vector<std::invoke_result_t<Read, JsonFields&>> {
    std::vector<std::invoke_result_t<Read, JsonFields&>> values;
    visitRecords(key, true, [&](JsonFields& fields) { values.push_back(read(fields)); });
    if (!ok()) values.clear();
    return values;
}

template <class Read>
auto JsonFields::optionalRecords(std::string_view key, Read read)
    -> std::optional<std::vector<std::invoke_result_t<Read, JsonFields&>>> {
    std::vector<std::invoke_result_t<Read, JsonFields&>> values;
    const bool present =
        visitRecords(key, false, [&](JsonFields& fields) { values.push_back(read(fields)); });
    if (!present || !ok()) return std::nullopt;
    return values;
}

}  // namespace kiv::foundation
