/*
 * Builds the record of pointer input for a recording and turns it into JSON. The factory
 * normalizes the issues and derives the coverage from them, and the converters then nest from the
 * whole record down to single rectangles.
 */
#include "kiv/recorder/Capture/recording_input.hpp"

#include <algorithm>

namespace kiv::recorder {

using foundation::JsonValue;

// Issues "b", "a", "b" become "a", "b" with coverage "incomplete"; an empty list gives "complete".
// Version and alignment are not set here and keep the type's initial values.
RecordingInput RecordingInput::make(std::vector<std::string> issues,
                                    std::vector<RecordingInputSegment> segments,
                                    std::vector<RecordingInputEvent> events) {
    // std::string orders its characters as unsigned bytes, which for UTF-8 is code-point order.
    std::sort(issues.begin(), issues.end());
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
    RecordingInput input;
    // The coverage must be derived before the next line moves the issues away.
    input.coverage = issues.empty() ? "complete" : "incomplete";
    input.issues = std::move(issues);
    input.segments = std::move(segments);
    input.events = std::move(events);
    return input;
}

namespace {

// Keeps the order of the items. The right toJson is chosen by the element type, so a new element
// type needs an overload of its own in its namespace.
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

// Geometries are nested in their segment, while events sit in a separate list of the whole record
// and carry a segment value.
JsonValue toJson(const RecordingInputSegment& value) {
    return JsonValue::object()
        .set("startMs", value.startMs)
        .set("durationMs", value.durationMs)
        .set("capturedVideoSeconds", value.capturedVideoSeconds)
        .set("fileVideoSeconds", value.fileVideoSeconds)
        .set("geometries", arrayOf(value.geometries));
}

// Issues are plain strings with no toJson overload, so they are pushed directly instead of through
// arrayOf.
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

}  // namespace kiv::recorder
