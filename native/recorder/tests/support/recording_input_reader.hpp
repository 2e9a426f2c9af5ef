#pragma once
// Reading back the pointer track and the recording-input timeline, as the host does: every key is
// required with its type (an integer field takes only a JSON integer), else the read fails with a
// sentence naming the record and the key.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kiv/foundation/json_fields.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/Capture/recording_input.hpp"

namespace kiv::recorder::testing {

using foundation::JsonFields;
using foundation::JsonIntegers;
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

template <class Read>
auto readRecord(const nlohmann::json& json, const std::string& root, Read read)
    -> foundation::Result<std::invoke_result_t<Read, JsonFields&>> {
    JsonFields fields(json);
    auto value = read(fields);
    if (!fields.ok()) return sentence(*fields.error(), root);
    return value;
}

inline InputRectangle readInputRectangle(JsonFields& f) {
    InputRectangle value;
    value.x = f.number("x");
    value.y = f.number("y");
    value.width = f.number("width");
    value.height = f.number("height");
    return value;
}

inline RecordingInputGeometry readInputGeometry(JsonFields& f) {
    RecordingInputGeometry value;
    value.timeMs = f.number("timeMs");
    value.screen = f.record("screen", readInputRectangle);
    value.content = f.record("content", readInputRectangle);
    value.width = f.integer("width", JsonIntegers::literalsOnly);
    value.height = f.integer("height", JsonIntegers::literalsOnly);
    return value;
}

inline RecordingInputEvent readInputEvent(JsonFields& f) {
    RecordingInputEvent value;
    value.timeMs = f.number("timeMs");
    value.x = f.number("x");
    value.y = f.number("y");
    value.kind = f.string("kind");
    value.button = f.integer("button", JsonIntegers::literalsOnly);
    value.segment = f.integer("segment", JsonIntegers::literalsOnly);
    return value;
}

inline RecordingInputSegment readInputSegment(JsonFields& f) {
    RecordingInputSegment value;
    value.startMs = f.number("startMs");
    value.durationMs = f.number("durationMs");
    value.capturedVideoSeconds = f.number("capturedVideoSeconds");
    value.fileVideoSeconds = f.number("fileVideoSeconds");
    value.geometries = f.records("geometries", readInputGeometry);
    return value;
}

inline foundation::Result<RecorderCursorSample> readCursorSample(const nlohmann::json& json) {
    return readRecord(json, "A pointer sample", [](JsonFields& f) {
        RecorderCursorSample value;
        value.timeMs = f.integer("timeMs", JsonIntegers::literalsOnly);
        value.x = f.number("x");
        value.y = f.number("y");
        value.pressed = f.boolean("pressed");
        value.visible = f.boolean("visible");
        value.lastMotionMs = f.integer("lastMotionMs", JsonIntegers::literalsOnly);
        return value;
    });
}

inline foundation::Result<RecordingInput> readRecordingInput(const nlohmann::json& json) {
    return readRecord(json, "The recording input", [](JsonFields& f) {
        RecordingInput value;
        value.version = f.integer("version", JsonIntegers::literalsOnly);
        value.alignment = f.string("alignment");
        value.coverage = f.string("coverage");
        value.issues = f.strings("issues");
        value.segments = f.records("segments", readInputSegment);
        value.events = f.records("events", readInputEvent);
        return value;
    });
}

}  // namespace kiv::recorder::testing
