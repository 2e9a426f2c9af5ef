/*
 * Checks the records of a recording's pointer and mouse input, and their JSON form. Records are
 * built in memory, turned into JSON text, parsed again and read back by a reader from the tests'
 * support code. The same path serves the broken inputs: a good record makes the round trip, one
 * value in it is changed, and the reader must refuse it with a message that names the key. Issues
 * found while recording are gathered into a sorted list that also decides the coverage.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../support/recording_input_reader.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/recorder/capture/recording_input.hpp"

namespace kiv::recorder {
namespace {

using testing::readCursorSample;
using testing::readRecordingInput;

// Through the recorder's own byte form and back, as the host reads it.
nlohmann::json roundTrip(const foundation::JsonValue& value) {
    // Going through text rather than comparing values in memory shows what a reader really
    // receives, including whether a number was written as an integer.
    auto text = foundation::writeJson(value, {.pretty = false, .sortKeys = false, .escapeSlashes = true});
    EXPECT_TRUE(text.ok());
    // This function returns a value, so it cannot use ASSERT. After a failure it goes on with
    // "null", so that the error is not dereferenced.
    auto json = foundation::readJson(text.ok() ? *text : "null");
    EXPECT_TRUE(json.ok());
    return json.ok() ? *json : nlohmann::json();
}

// One segment of 4000 ms holds one capture geometry, and a button press at 10.25 ms and its
// release at 20 ms both belong to segment 0. Only the issues vary between the tests.
RecordingInput sampleInput(std::vector<std::string> issues) {
    const RecordingInputGeometry geometry{16.5, {0, 25, 1440, 900}, {0, 0, 2880, 1800}, 2880, 1800};
    return RecordingInput::make(std::move(issues), {{0, 4000, 12.25, 0.033, {geometry}}},
                                {{10.25, 0.5, 1, "down", 0, 0}, {20, 0.5, 1, "up", 0, 0}});
}

// Ten issues are passed in twice, and ten must come out. Sorting by code point puts capitals
// before small letters, so "The Mac slept" comes ahead of "The mouse clock".
TEST(RecordingInput, IssuesAreDistinctInCodePointOrderAndSetTheCoverage) {
    const std::vector<std::string_view> all = {
        issues::kPointerDataMissing,  issues::kPointerApproximate,    issues::kTimingUnavailable,
        issues::kPlacedByWindowStart, issues::kMouseClockUnaligned,   issues::kGeometryUnavailable,
        issues::kGeometryMismatch,    issues::kMonitoringUnavailable, issues::kEventWithoutCoordinates,
        issues::kMachineSlept};
    std::vector<std::string> collected;
    for (std::string_view issue : all) collected.emplace_back(issue);
    for (std::string_view issue : all) collected.emplace_back(issue);  // met again in another segment

    const RecordingInput input = sampleInput(collected);
    EXPECT_EQ(input.coverage, "incomplete");
    EXPECT_EQ(input.issues, (std::vector<std::string>{
                                "A mouse event had no screen coordinates.",
                                "Capture geometry did not match the recorded picture.",
                                "Capture geometry was unavailable for part of this recording.",
                                "Mouse event monitoring was unavailable.",
                                "Pointer data was missing for part of this recording.",
                                "The Mac slept during this recording.",
                                "The mouse clock could not be aligned to the video.",
                                "The pointer was lined up with the video approximately.",
                                "The pointer was placed by where the window started.",
                                "Video timing or screen coordinates were unavailable.",
                            }));

    // Without issues the coverage is "complete", and the list is still written as an empty array,
    // so a reader can rely on the key.
    const nlohmann::json complete = roundTrip(toJson(sampleInput({})));
    EXPECT_EQ(complete["coverage"], "complete");
    EXPECT_TRUE(complete["issues"].is_array() && complete["issues"].empty());
    EXPECT_EQ(complete["version"], 1);
    EXPECT_EQ(complete["alignment"], "video-pts");
}

TEST(RecordingInput, RecordsHaveExactlyTheirKeysAndReadBackEqual) {
    const RecordingInput input = sampleInput({std::string(issues::kMachineSlept)});
    const RecorderCursorSample sample{1234, 0.25, 0.75, true, false, 1200};

    const nlohmann::json inputJson = roundTrip(toJson(input));
    const nlohmann::json sampleJson = roundTrip(toJson(sample));
    // Both references point into inputJson, which has to stay alive and unchanged while they are
    // used.
    const nlohmann::json& segment = inputJson["segments"][0];
    const nlohmann::json& geometry = segment["geometries"][0];
    // The sizes catch a key that was added without the reader knowing: comparing the records read
    // back would not show it.
    EXPECT_EQ(inputJson.size(), 6u);
    EXPECT_EQ(sampleJson.size(), 6u);
    EXPECT_EQ(inputJson["events"][0].size(), 6u);
    EXPECT_EQ(segment.size(), 5u);
    EXPECT_EQ(geometry.size(), 5u);
    EXPECT_EQ(geometry["screen"].size(), 4u);
    EXPECT_EQ(geometry["content"].size(), 4u);
    // Integer fields are JSON integers; whole numbers in number fields carry no fraction either.
    EXPECT_TRUE(sampleJson["timeMs"].is_number_integer());
    EXPECT_TRUE(geometry["width"].is_number_integer());
    EXPECT_TRUE(segment["durationMs"].is_number_integer());

    const foundation::JsonWriteOptions hostLines{.escapeSlashes = true};
    // The literal text also fixes the order of the keys. The parsed objects cannot show this, as
    // nlohmann::json sorts its keys by default.
    EXPECT_EQ(foundation::writeJson(toJson(sample), hostLines).value(),
              R"({"timeMs":1234,"x":0.25,"y":0.75,"pressed":true,"visible":false,"lastMotionMs":1200})");
    EXPECT_EQ(
        foundation::writeJson(toJson(input), hostLines).value(),
        R"({"version":1,"alignment":"video-pts","coverage":"incomplete",)"
        R"("issues":["The Mac slept during this recording."],"segments":[{"startMs":0,"durationMs":4000,)"
        R"("capturedVideoSeconds":12.25,"fileVideoSeconds":0.033,"geometries":[{"timeMs":16.5,)"
        R"("screen":{"x":0,"y":25,"width":1440,"height":900},"content":{"x":0,"y":0,"width":2880,)"
        R"("height":1800},"width":2880,"height":1800}]}],"events":[{"timeMs":10.25,"x":0.5,"y":1,)"
        R"("kind":"down","button":0,"segment":0},{"timeMs":20,"x":0.5,"y":1,"kind":"up","button":0,)"
        R"("segment":0}]})");

    auto readInput = readRecordingInput(inputJson);
    // Stops here on a failure, because the next line dereferences the result.
    ASSERT_TRUE(readInput.ok()) << readInput.error().message;
    EXPECT_EQ(*readInput, input);
    auto readSample = readCursorSample(sampleJson);
    ASSERT_TRUE(readSample.ok()) << readSample.error().message;
    EXPECT_EQ(*readSample, sample);
}

// The reader does not convert between types: 40.5 is refused where an integer belongs, "0.5" where
// a number does, and 0 is not a Boolean.
TEST(RecordingInput, ReadingFailsOnAMissingOrMistypedKey) {
    const nlohmann::json good = roundTrip(toJson(RecorderCursorSample{40, 0.5, 0.5, false, true, 17}));
    struct Case {
        const char* key;
        nlohmann::json value;  // null: the key is removed
        const char* message;
    };
    const std::vector<Case> cases = {
        {"lastMotionMs", nullptr, "A pointer sample needs an integer under \"lastMotionMs\"."},
        {"timeMs", 40.5, "A pointer sample needs an integer under \"timeMs\"."},
        {"x", "0.5", "A pointer sample needs a number under \"x\"."},
        {"pressed", 0, "A pointer sample needs a Boolean under \"pressed\"."},
    };
    for (const Case& c : cases) {
        // A new copy for each row, so that a message can come only from this row's change.
        nlohmann::json broken = good;
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        auto read = readCursorSample(broken);
        ASSERT_FALSE(read.ok()) << c.key;
        EXPECT_EQ(read.error().message, c.message);
    }

    const nlohmann::json goodInput = roundTrip(toJson(sampleInput({})));
    // A JSON pointer gives the path to the value that is changed, so one table reaches the input
    // itself and the records nested inside it.
    struct NestedCase {
        nlohmann::json::json_pointer where;
        nlohmann::json value;  // null: the key is removed
        const char* message;
    };
    // The message names the innermost record that fails, not the whole input: a missing height is
    // reported by the rectangle, and a screen that is the number 5 by the geometry around it.
    const std::vector<NestedCase> nested = {
        {"/segments/0/geometries/0/content/height"_json_pointer, nullptr,
         "A rectangle needs a number under \"height\"."},
        {"/segments/0/geometries/0/screen"_json_pointer, 5,
         "A capture geometry needs an object under \"screen\"."},
        {"/segments/0/geometries/0"_json_pointer, "x", "A capture geometry must be a JSON object."},
        {"/events/1/segment"_json_pointer, 0.5, "A mouse event needs an integer under \"segment\"."},
        {"/issues"_json_pointer, nlohmann::json::array({1}), "The recording input's issues must be strings."},
    };
    for (const NestedCase& c : nested) {
        nlohmann::json broken = goodInput;
        if (c.value.is_null()) {
            // A key is erased through the object that holds it. For the first row the parent is
            // the content rectangle and the last part of the path is "height".
            broken.at(c.where.parent_pointer()).erase(c.where.back());
        } else {
            broken[c.where] = c.value;
        }
        auto read = readRecordingInput(broken);
        ASSERT_FALSE(read.ok()) << c.where.to_string();
        EXPECT_EQ(read.error().message, c.message);
    }
    // The outermost value is checked as well: an empty array has no keys to miss, but it is
    // refused for not being an object.
    EXPECT_EQ(readRecordingInput(nlohmann::json::array()).error().message,
              "The recording input must be a JSON object.");
}

}  // namespace
}  // namespace kiv::recorder
