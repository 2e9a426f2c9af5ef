#pragma once
// A JSON record described once, for writing and reading alike. A record type lists its members in a
// static jsonFields(), in the order its object's keys are written:
//
//     struct Clip {
//         std::string name;
//         std::optional<double> gain;
//         static constexpr auto jsonFields() {
//             return std::tuple{jsonField("name", &Clip::name), jsonField("gain", &Clip::gain)};
//         }
//     };
//
// writeRecord builds the object through JsonValue (so it prints with the one writer); readRecord
// reads it through JsonFields, member by member in the same order, so the first member that cannot
// be read names the failure. A member's C++ type says how it is written and read:
// - bool, double, float, int64_t, an unsigned integer (read from 0 up to the type's largest value),
//   std::string;
// - a record with its own field list, as a nested object;
// - std::vector of strings, int64_t, doubles or records, as an array;
// - std::map<std::string, std::string>, as an object of strings;
// - std::optional of a string, double, int64_t, record or vector of records: left out when absent,
//   and absent when missing or null.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_fields.hpp"

namespace kiv::foundation {

// One member of a record: its key, where it lives, and how its text or integers are read.
template <class Record, class Member>
struct JsonField {
    std::string_view key;
    Member Record::*member;
    JsonText text = JsonText::carried;
    JsonIntegers integers = JsonIntegers::wholeNumbers;
};

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view key, Member Record::*member) {
    return {key, member};
}

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view key, Member Record::*member, JsonText text) {
    return {key, member, text};
}

template <class Record, class Member>
constexpr JsonField<Record, Member> jsonField(std::string_view key, Member Record::*member,
                                              JsonIntegers integers) {
    return {key, member, JsonText::carried, integers};
}

template <class T>
concept JsonRecord = requires {
    T::jsonFields();
};

template <JsonRecord Record>
JsonValue writeRecord(const Record& record);

template <JsonRecord Record>
Record readRecord(JsonFields& fields);

// A whole document (or any value) read as the record, or the first failure.
template <JsonRecord Record>
JsonRead<Record> readRecord(const nlohmann::json& value, JsonPath path = {}) {
    JsonFields fields(value, std::move(path));
    Record record = readRecord<Record>(fields);
    return fields.finish(std::move(record));
}

namespace json_record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct Listed : std::false_type {};  // a list of records
template <JsonRecord T>
struct Listed<std::vector<T>> : std::true_type {
    using Element = T;
};

template <class T>
struct Optional : std::false_type {};  // an optional record, or list of records
template <JsonRecord T>
struct Optional<std::optional<T>> : std::true_type {
    static constexpr bool kList = false;
    using Element = T;
};
template <JsonRecord T>
struct Optional<std::optional<std::vector<T>>> : std::true_type {
    static constexpr bool kList = true;
    using Element = T;
};

template <class T>
constexpr bool kOptional = false;
template <class T>
constexpr bool kOptional<std::optional<T>> = true;

template <class T>
constexpr bool kUnsupported = false;

template <class T>
JsonValue writeValue(const T& value) {
    if constexpr (JsonRecord<T>) {
        return writeRecord(value);
    } else if constexpr (IsVector<T>::value) {
        JsonValue array = JsonValue::array();
        for (const auto& element : value) array.push(writeValue(element));
        return array;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        JsonValue object = JsonValue::object();
        for (const auto& [key, text] : value) object.set(key, text);
        return object;
    } else {
        return JsonValue(value);
    }
}

template <class Member, class Record>
Member readMember(JsonFields& f, const JsonField<Record, Member>& field) {
    const std::string_view key = field.key;
    if constexpr (std::is_same_v<Member, std::string>) {
        return f.string(key, field.text);
    } else if constexpr (std::is_same_v<Member, bool>) {
        return f.boolean(key);
    } else if constexpr (std::is_same_v<Member, double>) {
        return f.number(key);
    } else if constexpr (std::is_same_v<Member, float>) {
        return f.float32(key);
    } else if constexpr (std::is_same_v<Member, int64_t>) {
        return f.integer(key, field.integers);
    } else if constexpr (std::is_unsigned_v<Member>) {
        return static_cast<Member>(f.unsignedInteger(key, std::numeric_limits<Member>::max()));
    } else if constexpr (JsonRecord<Member>) {
        return f.record(key, [](JsonFields& nested) { return readRecord<Member>(nested); });
    } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
        return f.strings(key);
    } else if constexpr (std::is_same_v<Member, std::vector<int64_t>>) {
        return f.integers(key, field.integers);
    } else if constexpr (std::is_same_v<Member, std::vector<double>>) {
        return f.numbers(key);
    } else if constexpr (Listed<Member>::value) {
        using Element = typename Listed<Member>::Element;
        return f.records(key, [](JsonFields& nested) { return readRecord<Element>(nested); });
    } else if constexpr (std::is_same_v<Member, std::map<std::string, std::string>>) {
        return f.stringMap(key);
    } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
        return f.optionalString(key, field.text);
    } else if constexpr (std::is_same_v<Member, std::optional<double>>) {
        return f.optionalNumber(key);
    } else if constexpr (std::is_same_v<Member, std::optional<int64_t>>) {
        return f.optionalInteger(key, field.integers);
    } else if constexpr (Optional<Member>::value) {
        using Element = typename Optional<Member>::Element;
        const auto read = [](JsonFields& nested) { return readRecord<Element>(nested); };
        if constexpr (Optional<Member>::kList) {
            return f.optionalRecords(key, read);
        } else {
            return f.optionalRecord(key, read);
        }
    } else {
        static_assert(kUnsupported<Member>, "JsonFields has no reader for this member type");
    }
}

}  // namespace json_record_detail

template <JsonRecord Record>
JsonValue writeRecord(const Record& record) {
    JsonValue object = JsonValue::object();
    const auto writeField = [&](const auto& field) {
        const auto& value = record.*field.member;
        if constexpr (json_record_detail::kOptional<std::remove_cvref_t<decltype(value)>>) {
            if (value) object.set(std::string(field.key), json_record_detail::writeValue(*value));
        } else {
            object.set(std::string(field.key), json_record_detail::writeValue(value));
        }
    };
    std::apply([&](const auto&... field) { (writeField(field), ...); }, Record::jsonFields());
    return object;
}

template <JsonRecord Record>
Record readRecord(JsonFields& fields) {
    Record record{};
    std::apply(
        [&](const auto&... field) {
            ((record.*field.member = json_record_detail::readMember(fields, field)), ...);
        },
        Record::jsonFields());
    return record;
}

}  // namespace kiv::foundation
