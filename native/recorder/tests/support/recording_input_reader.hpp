#pragma once
// Reading back the pointer track and the recording-input timeline through the records' own field
// lists, as the host does: every key is required with its type (an integer field takes only a JSON
// integer), else the read fails with a sentence naming the record and the key.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "kiv/foundation/json_record.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/capture/recording_input.hpp"

namespace kiv::recorder::testing {

using foundation::JsonPath;
using foundation::JsonPathElement;
using foundation::JsonType;

// The words for the record at the end of `path`: a record under a key, or the elements of a list.
inline std::string recordAt(const JsonPath& path, size_t length, const std::string& root) {
    if (length == 0) return root;
    const JsonPathElement* last = &path[length - 1];
    if (std::holds_alternative<size_t>(*last) && length >= 2) last = &path[length - 2];
    const std::string* key = std::get_if<std::string>(last);
    if (key == nullptr) return root;
    if (*key == "screen" || *key == "content") return "A rectangle";
    if (*key == "segments") return "A recorded segment";
    if (*key == "geometries") return "A capture geometry";
    if (*key == "events") return "A mouse event";
    return root;
}

inline const char* typeWords(JsonType type) {
    switch (type) {
        case JsonType::integer:
            return "an integer";
        case JsonType::number:
            return "a number";
        case JsonType::string:
            return "a string";
        case JsonType::boolean:
            return "a Boolean";
        case JsonType::array:
            return "an array";
        case JsonType::object:
            break;
    }
    return "an object";
}

inline foundation::Error sentence(const foundation::JsonReadError& error, const std::string& root) {
    const JsonPath& path = error.path;
    if (!path.empty()) {
        if (const auto* key = std::get_if<std::string>(&path.back())) {
            return foundation::Error{recordAt(path, path.size() - 1, root) + " needs " +
                                     typeWords(error.expected) + " under \"" + *key + "\"."};
        }
        if (path.size() >= 2 && path[path.size() - 2] == JsonPathElement(std::string("issues")))
            return foundation::Error{"The recording input's issues must be strings."};
    }
    return foundation::Error{recordAt(path, path.size(), root) + " must be a JSON object."};
}

template <class Record>
foundation::Result<Record> readWorded(const nlohmann::json& json, const std::string& root) {
    auto read = foundation::readRecord<Record>(json);
    if (!read) return sentence(read.error(), root);
    return std::move(*read);
}

inline foundation::Result<RecorderCursorSample> readCursorSample(const nlohmann::json& json) {
    return readWorded<RecorderCursorSample>(json, "A pointer sample");
}

inline foundation::Result<RecordingInput> readRecordingInput(const nlohmann::json& json) {
    return readWorded<RecordingInput>(json, "The recording input");
}

}  // namespace kiv::recorder::testing
