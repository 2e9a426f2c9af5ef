/*
 * Reads typed members out of a parsed JSON value and keeps the first failure as state. Lookups by
 * key or position go through member, which finds nothing once an error is held, so reads after a
 * failure yield zeros, empty values or nullopt, and the caller has to check the error before
 * relying on them. A nested record gets a JsonFields of its own, whose error is copied back to the
 * outer one. The document is held by pointer, so it must outlive the reader.
 */
#include "kiv/foundation/json_fields.hpp"

#include <nlohmann/json.hpp>

#include "kiv/foundation/json.hpp"

#include <cmath>
#include <limits>

namespace kiv::foundation {

namespace {

using Kind = JsonReadError::Kind;

bool hasType(const nlohmann::json& value, JsonType type) {
    switch (type) {
        // Both numeric types accept any JSON number here, so 1.5 passes as an integer at this
        // stage; integerOf or unsignedInteger decides later whether it holds one.
        case JsonType::integer:
        case JsonType::number:
            return value.is_number();
        case JsonType::string:
            return value.is_string();
        case JsonType::boolean:
            return value.is_boolean();
        case JsonType::object:
            return value.is_object();
        case JsonType::array:
            return value.is_array();
    }
    return false;
}

// How a value of another type than wanted fails: a cut value does not fit whatever was wanted.
Kind mismatch(const nlohmann::json& value) {
    return value.is_binary() ? Kind::dataCorrupted : Kind::typeMismatch;
}

// The integer a number holds, or the kind of failure. `value` is a number.
JsonRead<int64_t> integerOf(const nlohmann::json& value, JsonIntegers form, const JsonPath& path) {
    const auto failure = [&](Kind kind) { return JsonReadError{kind, path, JsonType::integer}; };
    // This test has to come first: is_number_integer is also true for unsigned values, and reading
    // 2^63 as int64_t would wrap to a negative number instead of failing.
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return failure(Kind::dataCorrupted);
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    // With literalsOnly, 3.0 is a type mismatch. Otherwise 3.0 gives 3, while 3.5 is the right
    // type with an unusable value, hence dataCorrupted.
    if (form == JsonIntegers::literalsOnly) return failure(Kind::typeMismatch);
    const double d = value.get<double>();
    // A written integer below -2^63 arrives here rounded to -2^63 itself, so a floating-point value
    // at either end is out of range; the literal -9223372036854775808 is read as an integer above.
    if (!std::isfinite(d) || std::trunc(d) != d || d <= -0x1p63 || d >= 0x1p63)
        return failure(Kind::dataCorrupted);
    return static_cast<int64_t>(d);
}

// Takes the path by value, so the caller's own path stays as it was.
JsonPath appended(JsonPath path, JsonPathElement element) {
    path.push_back(std::move(element));
    return path;
}

}  // namespace

// The path "items", 2, "name" gives "items[2].name"; an empty path gives empty text. Keys are not
// escaped, so a key "a.b" looks the same as two nested keys.
std::string jsonPathText(const JsonPath& path) {
    std::string text;
    for (const auto& element : path) {
        if (const auto* position = std::get_if<size_t>(&element)) {
            text += "[" + std::to_string(*position) + "]";
        } else {
            if (!text.empty()) text += ".";
            text += std::get<std::string>(element);
        }
    }
    return text;
}

JsonFields::JsonFields(const nlohmann::json& value, JsonPath path)
    : JsonFields(value, std::move(path), JsonType::object) {}

// On a wrong type object_ is not set and the error names the record's own path. The members that
// dereference object_ depend on this pairing: without an error, object_ points to a value of the
// wanted type.
JsonFields::JsonFields(const nlohmann::json& value, JsonPath path, JsonType type) : path_(std::move(path)) {
    if (hasType(value, type)) {
        object_ = &value;
    } else {
        fail(value.is_null() ? Kind::valueNotFound : mismatch(value), path_, type);
    }
}

JsonFields JsonFields::ofList(const nlohmann::json& value, JsonPath path) {
    return JsonFields(value, std::move(path), JsonType::array);
}

// Zero for an empty list, for an object and for a reader whose value had the wrong type.
size_t JsonFields::count() const {
    return object_ && object_->is_array() ? object_->size() : 0;
}

JsonPath JsonFields::pathTo(JsonPathElement element) const {
    return appended(path_, std::move(element));
}

void JsonFields::fail(Kind kind, JsonPath path, JsonType expected) {
    // Later failures are dropped, so the error reported is the earliest one in reading order.
    if (!error_) error_ = JsonReadError{kind, std::move(path), expected};
}

void JsonFields::adopt(const JsonFields& nested) {
    // The nested path was built from this reader's path, so the error is copied without adding a
    // prefix.
    if (!error_ && nested.error_) error_ = nested.error_;
}

// Finds a value and checks its type. Null and missing are alike to an optional read, which returns
// nullptr without an error; a required read reports valueNotFound for null and keyNotFound for
// missing. A present value of the wrong type fails even when optional.
const nlohmann::json* JsonFields::member(const JsonPathElement& at, JsonType type, bool required) {
    // Besides keeping the first error, this protects the dereferences of object_ below, which is
    // unset after a failed construction.
    if (error_) return nullptr;
    const nlohmann::json* found = nullptr;
    if (const auto* position = std::get_if<size_t>(&at)) {
        // A position past the end, or one asked of an object, leaves found null and counts as a
        // missing key.
        if (object_->is_array() && *position < object_->size()) found = &(*object_)[*position];
    } else if (object_->is_object()) {
        const auto entry = object_->find(std::get<std::string>(at));
        if (entry != object_->end()) found = &*entry;
    }
    if (!found || found->is_null()) {
        if (required) fail(found ? Kind::valueNotFound : Kind::keyNotFound, pathTo(at), type);
        return nullptr;
    }
    if (!hasType(*found, type)) {
        fail(mismatch(*found), pathTo(at), type);
        return nullptr;
    }
    return found;
}

// An empty result can be a real empty string or a failure; the error tells them apart.
std::string JsonFields::string(std::string_view key, JsonText form) {
    return stringMember(std::string(key), form, true).value_or(std::string());
}

std::string JsonFields::string(size_t position) {
    return stringMember(position, JsonText::carried, true).value_or(std::string());
}

double JsonFields::number(std::string_view key) {
    return numberMember(std::string(key), true).value_or(0);
}

double JsonFields::number(size_t position) {
    return numberMember(position, true).value_or(0);
}

int64_t JsonFields::integer(std::string_view key, JsonIntegers form) {
    return integerMember(key, form, true).value_or(0);
}

bool JsonFields::boolean(std::string_view key) {
    const nlohmann::json* value = member(std::string(key), JsonType::boolean, true);
    return value ? value->get<bool>() : false;
}

float JsonFields::float32(std::string_view key) {
    const nlohmann::json* value = member(std::string(key), JsonType::number, true);
    if (!value) return 0;
    const double number = value->get<double>();
    // Checked before narrowing, because converting a double beyond float's range is undefined:
    // 3.5e38 fails here, as does infinity. Values too small for a float pass and may round to
    // zero.
    if (std::fabs(number) > double(std::numeric_limits<float>::max())) {
        fail(Kind::dataCorrupted, pathTo(std::string(key)), JsonType::number);
        return 0;
    }
    return static_cast<float>(number);
}

// Accepts whole numbers from 0 up to and including maximum, also when written as 3.0. With a
// maximum of 255, 255 passes, while 256, -1 and 2.5 are dataCorrupted.
uint64_t JsonFields::unsignedInteger(std::string_view key, uint64_t maximum) {
    const nlohmann::json* value = member(std::string(key), JsonType::integer, true);
    if (!value) return 0;
    // Stays empty for a negative, fractional or too large value, so those share one failure with
    // the maximum check.
    std::optional<uint64_t> integer;
    if (value->is_number_unsigned()) {
        integer = value->get<uint64_t>();
    } else if (value->is_number_integer()) {
        if (value->get<int64_t>() >= 0) integer = static_cast<uint64_t>(value->get<int64_t>());
    } else {
        const double d = value->get<double>();
        // 2^64 itself is out of range.
        if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d < 0x1p64)
            integer = static_cast<uint64_t>(d);
    }
    if (!integer || *integer > maximum) {
        fail(Kind::dataCorrupted, pathTo(std::string(key)), JsonType::integer);
        return 0;
    }
    return *integer;
}

std::optional<std::string> JsonFields::optionalString(std::string_view key, JsonText form) {
    return stringMember(std::string(key), form, false);
}

std::optional<double> JsonFields::optionalNumber(std::string_view key) {
    return numberMember(std::string(key), false);
}

// Nullopt means absent or failed, so an optional read also needs the error checked. Integers
// beyond 2^53 may lose precision: 9007199254740993 becomes 9007199254740992.
std::optional<double> JsonFields::numberMember(const JsonPathElement& at, bool required) {
    const nlohmann::json* value = member(at, JsonType::number, required);
    if (!value) return std::nullopt;
    const double number = value->get<double>();
    // Only a number beyond the range of a double, read as infinity, gets here non-finite.
    if (!std::isfinite(number)) {
        fail(Kind::dataCorrupted, pathTo(at), JsonType::number);
        return std::nullopt;
    }
    return number;
}

std::optional<int64_t> JsonFields::optionalInteger(std::string_view key, JsonIntegers form) {
    return integerMember(key, form, false);
}

std::optional<std::string> JsonFields::stringMember(const JsonPathElement& at, JsonText form, bool required) {
    const nlohmann::json* value = member(at, JsonType::string, required);
    if (!value) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    // A path is refused rather than altered, since changed text could name a different file; other
    // forms go on to withoutLoneSurrogates.
    if (form == JsonText::path && holdsLoneSurrogate(text)) {
        fail(Kind::dataCorrupted, pathTo(at), JsonType::string);
        return std::nullopt;
    }
    return withoutLoneSurrogates(text);
}

std::optional<int64_t> JsonFields::integerMember(std::string_view key, JsonIntegers form, bool required) {
    const nlohmann::json* value = member(std::string(key), JsonType::integer, required);
    if (!value) return std::nullopt;
    auto integer = integerOf(*value, form, pathTo(std::string(key)));
    if (!integer) {
        // Assigning directly cannot overwrite an earlier error, because member returns a value
        // only while none is held.
        error_ = integer.error();
        return std::nullopt;
    }
    return *integer;
}

std::vector<std::string> JsonFields::strings(std::string_view key) {
    std::vector<std::string> values;
    const nlohmann::json* list = member(std::string(key), JsonType::array, true);
    if (!list) return values;
    for (size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& element = (*list)[i];
        // A null element is a typeMismatch here, unlike a null member, which is valueNotFound. One
        // bad element discards the whole list, so no partial result is returned.
        if (!element.is_string()) {
            fail(mismatch(element), appended(pathTo(std::string(key)), i), JsonType::string);
            return {};
        }
        values.push_back(withoutLoneSurrogates(element.get<std::string>()));
    }
    return values;
}

std::vector<int64_t> JsonFields::integers(std::string_view key, JsonIntegers form) {
    return integerList(std::string(key), form);
}

std::vector<int64_t> JsonFields::integers(size_t position, JsonIntegers form) {
    return integerList(position, form);
}

std::vector<int64_t> JsonFields::integerList(const JsonPathElement& at, JsonIntegers form) {
    std::vector<int64_t> values;
    const nlohmann::json* list = member(at, JsonType::array, true);
    if (!list) return values;
    values.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& element = (*list)[i];
        // Built for each element before it is checked, so either failure below can name the
        // position, as in "ids[3]".
        JsonPath path = appended(pathTo(at), i);
        if (!element.is_number()) {
            fail(mismatch(element), std::move(path), JsonType::integer);
            return {};
        }
        auto integer = integerOf(element, form, path);
        if (!integer) {
            error_ = integer.error();
            return {};
        }
        values.push_back(*integer);
    }
    return values;
}

std::vector<double> JsonFields::numbers(std::string_view key) {
    std::vector<double> values;
    const nlohmann::json* list = member(std::string(key), JsonType::array, true);
    if (!list) return values;
    values.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const nlohmann::json& element = (*list)[i];
        if (!element.is_number()) {
            fail(mismatch(element), appended(pathTo(std::string(key)), i), JsonType::number);
            return {};
        }
        // The type check lets an infinite value through, so it is caught separately, as
        // numberMember does for single values.
        if (!std::isfinite(element.get<double>())) {
            fail(Kind::dataCorrupted, appended(pathTo(std::string(key)), i), JsonType::number);
            return {};
        }
        values.push_back(element.get<double>());
    }
    return values;
}

std::map<std::string, std::string> JsonFields::stringMap(std::string_view key) {
    std::map<std::string, std::string> values;
    const nlohmann::json* map = member(std::string(key), JsonType::object, true);
    if (!map) return values;
    for (const auto& [name, element] : map->items()) {
        if (!element.is_string()) {
            fail(mismatch(element), appended(pathTo(std::string(key)), name), JsonType::string);
            return {};
        }
        // Only the values are passed through withoutLoneSurrogates; the names are kept as they are
        // in the document.
        values.emplace(name, withoutLoneSurrogates(element.get<std::string>()));
    }
    return values;
}

// Returns whether a value of the wanted type was there, not whether reading it succeeded: true can
// come with an error raised inside visit.
bool JsonFields::visitRecord(const JsonPathElement& at, bool required, const Visit& visit, JsonType type) {
    const nlohmann::json* value = member(at, type, required);
    if (!value) return false;
    // The type was already checked by member, so this reader starts without an error and visit can
    // run at once.
    JsonFields nested(*value, pathTo(at), type);
    visit(nested);
    adopt(nested);
    return true;
}

// Returns true once the list is found, even if it is empty or one of its records fails.
bool JsonFields::visitRecords(std::string_view key, bool required, const Visit& visit) {
    const nlohmann::json* list = member(std::string(key), JsonType::array, required);
    if (!list) return false;
    const JsonPath listPath = pathTo(std::string(key));
    // The ok() test ends the loop after the first failing record, so visit is not called for those
    // behind it.
    for (size_t i = 0; i < list->size() && ok(); ++i) {
        JsonFields nested((*list)[i], appended(listPath, i));
        // An element that is not an object has failed in the constructor; visit is skipped, but
        // its error is still adopted.
        if (nested.ok()) visit(nested);
        adopt(nested);
    }
    return true;
}

}  // namespace kiv::foundation
