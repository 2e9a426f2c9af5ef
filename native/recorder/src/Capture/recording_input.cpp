#include "kiv/recorder/Capture/recording_input.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>

namespace kiv::recorder {

using foundation::Error;
using foundation::JsonValue;
using foundation::Result;

RecordingInput RecordingInput::make(std::vector<std::string> issues,
                                    std::vector<RecordingInputSegment> segments,
                                    std::vector<RecordingInputEvent> events) {
    // std::string orders its characters as unsigned bytes, which for UTF-8 is code-point order.
    std::sort(issues.begin(), issues.end());
    issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
    RecordingInput input;
    input.coverage = issues.empty() ? "complete" : "incomplete";
    input.issues = std::move(issues);
    input.segments = std::move(segments);
    input.events = std::move(events);
    return input;
}

namespace {

template <class T>
JsonValue arrayOf(const std::vector<T>& items) {
    JsonValue array = JsonValue::array();
    for (const T& item : items) array.push(toJson(item));
    return array;
}

}  // namespace

JsonValue toJson(const InputRectangle& value) {
    return JsonValue::object()
        .set("x", value.x)
        .set("y", value.y)
        .set("width", value.width)
        .set("height", value.height);
}

JsonValue toJson(const RecorderCursorSample& value) {
    return JsonValue::object()
        .set("timeMs", value.timeMs)
        .set("x", value.x)
        .set("y", value.y)
        .set("pressed", value.pressed)
        .set("visible", value.visible)
        .set("lastMotionMs", value.lastMotionMs);
}

JsonValue toJson(const RecordingInputGeometry& value) {
    return JsonValue::object()
        .set("timeMs", value.timeMs)
        .set("screen", toJson(value.screen))
        .set("content", toJson(value.content))
        .set("width", value.width)
        .set("height", value.height);
}

JsonValue toJson(const RecordingInputEvent& value) {
    return JsonValue::object()
        .set("timeMs", value.timeMs)
        .set("x", value.x)
        .set("y", value.y)
        .set("kind", value.kind)
        .set("button", value.button)
        .set("segment", value.segment);
}

JsonValue toJson(const RecordingInputSegment& value) {
    return JsonValue::object()
        .set("startMs", value.startMs)
        .set("durationMs", value.durationMs)
        .set("capturedVideoSeconds", value.capturedVideoSeconds)
        .set("fileVideoSeconds", value.fileVideoSeconds)
        .set("geometries", arrayOf(value.geometries));
}

JsonValue toJson(const RecordingInput& value) {
    JsonValue issues = JsonValue::array();
    for (const std::string& issue : value.issues) issues.push(issue);
    return JsonValue::object()
        .set("version", value.version)
        .set("alignment", value.alignment)
        .set("coverage", value.coverage)
        .set("issues", std::move(issues))
        .set("segments", arrayOf(value.segments))
        .set("events", arrayOf(value.events));
}

namespace {

// Reads the members of one record; the first missing or mistyped member becomes the error.
class Fields {
  public:
    Fields(const nlohmann::json& json, std::string record) : json_(json), record_(std::move(record)) {
        if (!json_.is_object()) error_ = Error{record_ + " must be a JSON object."};
    }

    double number(const char* key) {
        const nlohmann::json* member = find(key, "a number");
        return member ? member->get<double>() : 0;
    }

    int64_t integer(const char* key) {
        const nlohmann::json* member = find(key, "an integer");
        return member ? member->get<int64_t>() : 0;
    }

    bool boolean(const char* key) {
        const nlohmann::json* member = find(key, "a Boolean");
        return member ? member->get<bool>() : false;
    }

    std::string string(const char* key) {
        const nlohmann::json* member = find(key, "a string");
        return member ? member->get<std::string>() : std::string();
    }

    template <class T, class Read>
    std::vector<T> array(const char* key, Read read) {
        std::vector<T> items;
        const nlohmann::json* member = find(key, "an array");
        if (member == nullptr) return items;
        for (const nlohmann::json& element : *member) {
            Result<T> item = read(element);
            if (!item) {
                fail(item.error());
                return {};
            }
            items.push_back(std::move(item).value());
        }
        return items;
    }

    template <class T, class Read>
    T record(const char* key, Read read) {
        const nlohmann::json* member = find(key, "an object");
        if (member == nullptr) return T{};
        Result<T> item = read(*member);
        if (!item) {
            fail(item.error());
            return T{};
        }
        return std::move(item).value();
    }

    template <class T>
    Result<T> finish(T value) const {
        if (error_) return *error_;
        return value;
    }

  private:
    static bool fits(const nlohmann::json& member, std::string_view type) {
        if (type == "a number") return member.is_number();
        if (type == "an integer") {
            if (member.is_number_unsigned())
                return member.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            return member.is_number_integer();
        }
        if (type == "a Boolean") return member.is_boolean();
        if (type == "a string") return member.is_string();
        if (type == "an array") return member.is_array();
        return member.is_object();
    }

    const nlohmann::json* find(const char* key, std::string_view type) {
        if (error_) return nullptr;
        auto it = json_.find(key);
        if (it == json_.end() || !fits(*it, type)) {
            fail(Error{record_ + " needs " + std::string(type) + " under \"" + key + "\"."});
            return nullptr;
        }
        return &*it;
    }

    void fail(Error error) {
        if (!error_) error_ = std::move(error);
    }

    const nlohmann::json& json_;
    std::string record_;
    std::optional<Error> error_;
};

}  // namespace

Result<InputRectangle> readInputRectangle(const nlohmann::json& json) {
    Fields f(json, "A rectangle");
    InputRectangle value;
    value.x = f.number("x");
    value.y = f.number("y");
    value.width = f.number("width");
    value.height = f.number("height");
    return f.finish(value);
}

Result<RecorderCursorSample> readCursorSample(const nlohmann::json& json) {
    Fields f(json, "A pointer sample");
    RecorderCursorSample value;
    value.timeMs = f.integer("timeMs");
    value.x = f.number("x");
    value.y = f.number("y");
    value.pressed = f.boolean("pressed");
    value.visible = f.boolean("visible");
    value.lastMotionMs = f.integer("lastMotionMs");
    return f.finish(value);
}

Result<RecordingInputGeometry> readInputGeometry(const nlohmann::json& json) {
    Fields f(json, "A capture geometry");
    RecordingInputGeometry value;
    value.timeMs = f.number("timeMs");
    value.screen = f.record<InputRectangle>("screen", readInputRectangle);
    value.content = f.record<InputRectangle>("content", readInputRectangle);
    value.width = f.integer("width");
    value.height = f.integer("height");
    return f.finish(value);
}

Result<RecordingInputEvent> readInputEvent(const nlohmann::json& json) {
    Fields f(json, "A mouse event");
    RecordingInputEvent value;
    value.timeMs = f.number("timeMs");
    value.x = f.number("x");
    value.y = f.number("y");
    value.kind = f.string("kind");
    value.button = f.integer("button");
    value.segment = f.integer("segment");
    return f.finish(value);
}

Result<RecordingInputSegment> readInputSegment(const nlohmann::json& json) {
    Fields f(json, "A recorded segment");
    RecordingInputSegment value;
    value.startMs = f.number("startMs");
    value.durationMs = f.number("durationMs");
    value.capturedVideoSeconds = f.number("capturedVideoSeconds");
    value.fileVideoSeconds = f.number("fileVideoSeconds");
    value.geometries = f.array<RecordingInputGeometry>("geometries", readInputGeometry);
    return f.finish(value);
}

Result<RecordingInput> readRecordingInput(const nlohmann::json& json) {
    Fields f(json, "The recording input");
    RecordingInput value;
    value.version = f.integer("version");
    value.alignment = f.string("alignment");
    value.coverage = f.string("coverage");
    value.issues = f.array<std::string>("issues", [](const nlohmann::json& element) -> Result<std::string> {
        if (!element.is_string()) return Error{"The recording input's issues must be strings."};
        return element.get<std::string>();
    });
    value.segments = f.array<RecordingInputSegment>("segments", readInputSegment);
    value.events = f.array<RecordingInputEvent>("events", readInputEvent);
    return f.finish(value);
}

}  // namespace kiv::recorder
