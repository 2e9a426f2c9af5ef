#pragma once
// The records with which a finished take describes the pointer and the capture geometry on the
// timeline of its joined screen movie: the pointer track (RecorderCursorSample) and the
// recording-input timeline (RecordingInput and the records inside it).
//
// Times are milliseconds on the joined movie's timeline, except the two fields named in seconds.
// Pointer positions are fractions 0...1 of the recorded picture from its top-left corner; screen
// rectangles are points of the global display space (origin top-left of the main display, y down);
// picture rectangles are pixels, origin top-left.
//
// Each record's JSON object holds exactly its field list's keys, in that order; the host reads an
// integer field only from a JSON integer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_record.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::recorder {

using foundation::jsonField;

// The only sentences "issues" may hold.
namespace issues {
inline constexpr std::string_view kPointerDataMissing =
    "Pointer data was missing for part of this recording.";
inline constexpr std::string_view kPointerApproximate =
    "The pointer was lined up with the video approximately.";
inline constexpr std::string_view kTimingUnavailable = "Video timing or screen coordinates were unavailable.";
inline constexpr std::string_view kPlacedByWindowStart =
    "The pointer was placed by where the window started.";
inline constexpr std::string_view kMouseClockUnaligned = "The mouse clock could not be aligned to the video.";
inline constexpr std::string_view kGeometryUnavailable =
    "Capture geometry was unavailable for part of this recording.";
inline constexpr std::string_view kGeometryMismatch = "Capture geometry did not match the recorded picture.";
inline constexpr std::string_view kMonitoringUnavailable = "Mouse event monitoring was unavailable.";
inline constexpr std::string_view kEventWithoutCoordinates = "A mouse event had no screen coordinates.";
inline constexpr std::string_view kMachineSlept = "The Mac slept during this recording.";
}  // namespace issues

struct InputRectangle {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const InputRectangle&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("x", &InputRectangle::x), jsonField("y", &InputRectangle::y),
                          jsonField("width", &InputRectangle::width),
                          jsonField("height", &InputRectangle::height)};
    }
};

struct RecorderCursorSample {
    int64_t timeMs = 0;
    double x = 0;
    double y = 0;
    bool pressed = false;
    bool visible = false;
    int64_t lastMotionMs = 0;
    bool operator==(const RecorderCursorSample&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("timeMs", &RecorderCursorSample::timeMs, foundation::JsonIntegers::literalsOnly),
            jsonField("x", &RecorderCursorSample::x),
            jsonField("y", &RecorderCursorSample::y),
            jsonField("pressed", &RecorderCursorSample::pressed),
            jsonField("visible", &RecorderCursorSample::visible),
            jsonField("lastMotionMs", &RecorderCursorSample::lastMotionMs,
                      foundation::JsonIntegers::literalsOnly)};
    }
};

struct RecordingInputGeometry {
    double timeMs = 0;
    InputRectangle screen;
    InputRectangle content;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const RecordingInputGeometry&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("timeMs", &RecordingInputGeometry::timeMs),
            jsonField("screen", &RecordingInputGeometry::screen),
            jsonField("content", &RecordingInputGeometry::content),
            jsonField("width", &RecordingInputGeometry::width, foundation::JsonIntegers::literalsOnly),
            jsonField("height", &RecordingInputGeometry::height, foundation::JsonIntegers::literalsOnly)};
    }
};

struct RecordingInputEvent {
    double timeMs = 0;
    double x = 0;
    double y = 0;
    std::string kind;  // "down", "up" or "drag"
    int64_t button = 0;
    int64_t segment = 0;
    bool operator==(const RecordingInputEvent&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("timeMs", &RecordingInputEvent::timeMs),
            jsonField("x", &RecordingInputEvent::x),
            jsonField("y", &RecordingInputEvent::y),
            jsonField("kind", &RecordingInputEvent::kind),
            jsonField("button", &RecordingInputEvent::button, foundation::JsonIntegers::literalsOnly),
            jsonField("segment", &RecordingInputEvent::segment, foundation::JsonIntegers::literalsOnly)};
    }
};

struct RecordingInputSegment {
    double startMs = 0;
    double durationMs = 0;
    double capturedVideoSeconds = 0;
    double fileVideoSeconds = 0;
    std::vector<RecordingInputGeometry> geometries;
    bool operator==(const RecordingInputSegment&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("startMs", &RecordingInputSegment::startMs),
                          jsonField("durationMs", &RecordingInputSegment::durationMs),
                          jsonField("capturedVideoSeconds", &RecordingInputSegment::capturedVideoSeconds),
                          jsonField("fileVideoSeconds", &RecordingInputSegment::fileVideoSeconds),
                          jsonField("geometries", &RecordingInputSegment::geometries)};
    }
};

struct RecordingInput {
    int64_t version = 1;
    std::string alignment = "video-pts";
    std::string coverage = "complete";
    std::vector<std::string> issues;
    std::vector<RecordingInputSegment> segments;
    std::vector<RecordingInputEvent> events;
    bool operator==(const RecordingInput&) const = default;

    // The timeline of a take: issues once each in ascending code-point order, and "coverage"
    // "incomplete" exactly when there is one.
    static RecordingInput make(std::vector<std::string> issues, std::vector<RecordingInputSegment> segments,
                               std::vector<RecordingInputEvent> events);

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("version", &RecordingInput::version, foundation::JsonIntegers::literalsOnly),
            jsonField("alignment", &RecordingInput::alignment),
            jsonField("coverage", &RecordingInput::coverage),
            jsonField("issues", &RecordingInput::issues),
            jsonField("segments", &RecordingInput::segments),
            jsonField("events", &RecordingInput::events)};
    }
};

inline foundation::JsonValue toJson(const RecorderCursorSample& value) {
    return foundation::writeRecord(value);
}
inline foundation::JsonValue toJson(const RecordingInput& value) {
    return foundation::writeRecord(value);
}

}  // namespace kiv::recorder
