/*
 * Checks the lines of JSON that the recorder writes for its host. Events go through a real
 * EventWriter into a pipe, and the drained bytes are compared either literally, where the byte
 * form counts, or parsed back line by line, where the values count. One full manifest serves the
 * read-back, the report that cannot be written and the reader that has gone. The rules at stake
 * are one event per line, a failed event in place of an unwritable report, and a process that
 * outlives its reader.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support/pipe.hpp"
#include "../support/recording_input_reader.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/recorder/session/event_writer.hpp"

namespace kiv::recorder {
namespace {

using testing::readCursorSample;
using testing::readRecordingInput;

using testing::Pipe;

// Uses one writer for the whole list, so the result also shows how the events follow each other in
// the stream.
std::string written(const std::vector<RecorderEvent>& events) {
    Pipe out;
    EventWriter writer(out.write.get());
    for (const RecorderEvent& event : events) writer.send(event);
    return out.drain();
}

// Splits at line feeds and parses each piece. A line that is not JSON fails the test and is left
// out, so callers check the number of lines before they index them. No bytes give no lines.
std::vector<nlohmann::json> readLines(const std::string& bytes) {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
        // Without this the next start would be npos + 1, which wraps to 0, and the loop would
        // begin again without end.
        if (end == std::string::npos) break;
        auto json = foundation::readJson(std::string_view(bytes).substr(start, end - start));
        EXPECT_TRUE(json.ok());
        if (json) lines.push_back(*json);
        start = end + 1;
    }
    return lines;
}

// Only the time and the x of the first rectangle vary; a different x is what makes one reading
// differ from the next.
RecordingInputGeometry geometry(double timeMs, double x) {
    return {timeMs, {x, 25, 1440, 900}, {0, 0, 2880, 1800}, 2880, 1800};
}

// Fills each part of the manifest, with values that are easy to lose on the way: fractions of a
// millisecond, a start time beyond 32 bits, and a rate widened from float.
RecorderManifest fullManifest() {
    RecorderManifest manifest;
    manifest.sessionId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    manifest.startedAtMs = 1'765'432'100'123;
    manifest.durationMs = 12'345;
    manifest.files = {
        {"screen", "/home/ana/Videos/KIV Video/Recordings/2026-12-14 05-49-32/screen.mov", 2880, 1800, 30,
         12'345, true},
        {"camera", "/home/ana/Videos/KIV Video/Recordings/2026-12-14 05-49-32/camera.mov", 1920, 1080,
         static_cast<double>(29.97f), 12'300, false},
    };
    manifest.cameraOffsetMs = 45;
    manifest.cursorSamples = {
        {0, 0.5, 0.25, false, true, 0},
        {17, 0.5125, 0.2625, true, true, 17},
        {33, 1, 0, false, false, 17},
    };
    // The two spans join up: the first runs from 0 to 6000.5, the second starts there and lasts
    // 6344.5, which ends at 12345, the duration of the take. One issue is given twice, and the
    // order is not the sorted one.
    manifest.recordingInput = RecordingInput::make(
        {std::string(issues::kMachineSlept), std::string(issues::kGeometryMismatch),
         std::string(issues::kMachineSlept)},
        {{0, 6000.5, 1234.567, 0.016, {geometry(0, 0), geometry(2500.25, 100)}},
         {6000.5, 6344.5, 0, 0, {geometry(6000.5, 0)}}},
        {{120.5, 0.5, 0.25, "down", 0, 0}, {180, 0.55, 0.3, "drag", 0, 0}, {6100.75, 0.5, 0.5, "up", 1, 1}});
    manifest.pauses = 1;
    return manifest;
}

TEST(EventStream, EachEventIsOneCompactLine) {
    struct Case {
        RecorderEvent event;
        std::string line;
    };
    // The expected text is compared byte for byte, so the order of the keys and the escaped
    // slashes count, which a parser would let pass. Line feeds inside a message must leave as
    // escapes, or one event would fall apart into several lines.
    const std::vector<Case> cases = {
        {RecorderEvent::ready(), R"({"type":"ready"})"},
        {RecorderEvent::state("recording", 1250), R"({"type":"state","phase":"recording","elapsedMs":1250})"},
        {RecorderEvent::state("idle", 0), R"({"type":"state","phase":"idle","elapsedMs":0})"},
        {RecorderEvent::setting("revealInFinder", false),
         R"({"type":"setting","key":"revealInFinder","value":false})"},
        {RecorderEvent::setting("cameraSync", true), R"({"type":"setting","key":"cameraSync","value":true})"},
        {RecorderEvent::failed("Camera \"Desk\" stopped.\n\nYour recorded files were kept at /tmp/take."),
         R"({"type":"failed","message":"Camera \"Desk\" stopped.\n\nYour recorded files were kept at \/tmp\/take."})"},
    };
    std::vector<RecorderEvent> events;
    std::string expected;
    for (const Case& c : cases) {
        events.push_back(c.event);
        expected += c.line + "\n";
    }
    EXPECT_EQ(written(events), expected);
}

TEST(EventStream, FinishedManifestReadsBackFieldByField) {
    const RecorderManifest manifest = fullManifest();
    const std::string bytes = written({RecorderEvent::finished(manifest)});

    // Byte form: slashes escaped, whole doubles without a fraction, a widened float in full.
    EXPECT_NE(
        bytes.find(
            R"("filePath":"\/home\/ana\/Videos\/KIV Video\/Recordings\/2026-12-14 05-49-32\/screen.mov")"),
        std::string::npos);
    EXPECT_NE(bytes.find(R"("frameRate":30,)"), std::string::npos);
    EXPECT_NE(bytes.find(R"("frameRate":29.969999313354492,)"), std::string::npos);
    // No text in the manifest contains a colon or a comma followed by a space, so a match here
    // could only come from formatting.
    EXPECT_EQ(bytes.find(": "), std::string::npos);  // compact
    EXPECT_EQ(bytes.find(", "), std::string::npos);
    // The first line feed is also the last byte, which makes the whole report a single line.
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);

    const std::vector<nlohmann::json> lines = readLines(bytes);
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json& event = lines[0];
    EXPECT_EQ(event.size(), 2u);
    EXPECT_EQ(event["type"], "finished");
    const nlohmann::json& m = event["manifest"];
    // The key counts here and for each file catch a key that was added to the output without a
    // check of its own.
    EXPECT_EQ(m.size(), 8u);
    EXPECT_EQ(m["sessionId"], manifest.sessionId);
    EXPECT_EQ(m["startedAtMs"], manifest.startedAtMs);
    EXPECT_EQ(m["durationMs"], manifest.durationMs);
    EXPECT_EQ(m["cameraOffsetMs"], manifest.cameraOffsetMs);
    EXPECT_EQ(m["pauses"], manifest.pauses);
    EXPECT_TRUE(m["startedAtMs"].is_number_integer());

    ASSERT_EQ(m["files"].size(), manifest.files.size());
    for (size_t i = 0; i < manifest.files.size(); ++i) {
        const nlohmann::json& f = m["files"][i];
        const RecorderFile& want = manifest.files[i];
        EXPECT_EQ(f.size(), 7u);
        EXPECT_EQ(f["role"], want.role);
        EXPECT_EQ(f["filePath"], want.filePath);
        EXPECT_EQ(f["width"], want.width);
        EXPECT_EQ(f["height"], want.height);
        // Compared exactly, without a tolerance: the text must carry enough digits to give back
        // the same double.
        EXPECT_EQ(f["frameRate"].get<double>(), want.frameRate);
        EXPECT_EQ(f["durationMs"], want.durationMs);
        EXPECT_EQ(f["hasAudio"], want.hasAudio);
    }

    ASSERT_EQ(m["cursorSamples"].size(), manifest.cursorSamples.size());
    for (size_t i = 0; i < manifest.cursorSamples.size(); ++i) {
        auto sample = readCursorSample(m["cursorSamples"][i]);
        ASSERT_TRUE(sample.ok()) << sample.error().message;
        EXPECT_EQ(*sample, manifest.cursorSamples[i]) << "sample " << i;
    }

    auto input = readRecordingInput(m["recordingInput"]);
    ASSERT_TRUE(input.ok()) << input.error().message;
    EXPECT_EQ(*input, *manifest.recordingInput);
    EXPECT_EQ(input->coverage, "incomplete");
    // Three issues went in and two come out: the repeated one is merged and the rest are sorted.
    EXPECT_EQ(input->issues, (std::vector<std::string>{std::string(issues::kGeometryMismatch),
                                                       std::string(issues::kMachineSlept)}));
}

// A reader may count on both arrays being there even when empty, while a missing timeline has no
// key at all instead of a null.
TEST(EventStream, ManifestWithoutTimelineOrFilesKeepsItsArraysAndLeavesTheKeyOut) {
    RecorderManifest manifest;
    manifest.sessionId = "00000000-0000-0000-0000-000000000001";
    const std::vector<nlohmann::json> lines = readLines(written({RecorderEvent::finished(manifest)}));
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json& m = lines[0]["manifest"];
    EXPECT_FALSE(m.contains("recordingInput"));
    EXPECT_TRUE(m["files"].is_array() && m["files"].empty());
    EXPECT_TRUE(m["cursorSamples"].is_array() && m["cursorSamples"].empty());
    // The eight keys of a full manifest less recordingInput.
    EXPECT_EQ(m.size(), 7u);
}

TEST(EventStream, UnwritableFinishedReportBecomesFailedWithTheTakeFolder) {
    RecorderManifest manifest = fullManifest();
    // JSON has no form for NaN, so this one value makes the whole report unwritable.
    manifest.files[1].frameRate = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        std::string takeDirectory;
        bool withFiles;
        std::string expected;
    };
    const std::string sentence = "The recording was finished, but its report could not be written.";
    // The folder given with the event is used first. Without it, the folder is the path of a
    // recorded file without its last part, so ".../2026-12-14 05-49-32/screen.mov" names
    // ".../2026-12-14 05-49-32". With neither, the sentence stands alone.
    const std::vector<Case> cases = {
        {"/home/ana/Takes/one", true, sentence + "\n\nYour recorded files were kept at /home/ana/Takes/one."},
        // Without the folder given, the folder of the movies.
        {"", true,
         sentence + "\n\nYour recorded files were kept at /home/ana/Videos/KIV Video/Recordings/2026-12-14 "
                    "05-49-32."},
        {"", false, sentence},
    };
    for (const Case& c : cases) {
        RecorderManifest m = manifest;
        if (!c.withFiles) {
            m.files.clear();
            // Clearing the files took the NaN away with them, so an infinity in a cursor sample
            // keeps the report unwritable.
            m.cursorSamples[0].x = std::numeric_limits<double>::infinity();
        }
        Pipe out;
        Pipe err;
        {
            EventWriter writer(out.write.get(), err.write.get());
            writer.send(RecorderEvent::finished(m, c.takeDirectory));
            // Sent to show that the stream goes on after a report that failed: this event must
            // arrive whole, on a line of its own.
            writer.send(RecorderEvent::state("idle", 0));
        }
        const std::vector<nlohmann::json> lines = readLines(out.drain());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], (nlohmann::json{{"type", "failed"}, {"message", c.expected}}));
        EXPECT_EQ(lines[1]["phase"], "idle");
        // The same message goes to the error descriptor, once, and the idle event adds nothing
        // there.
        EXPECT_EQ(err.drain(), "Recorder error: " + c.expected + "\n");
    }
}

TEST(EventStream, ClosedOutputOnlyDropsTheEvents) {
    // As the recorder's start-up leaves the process: a write to a reader that has gone fails.
    foundation::startProgram(
        {.prefix = "[kiv-recorder] ", .level = foundation::LibraryLogLevel::error, .libraries = {}});
    Pipe out;
    // With the only reader closed, each write to the pipe fails, and by default SIGPIPE would end
    // the process at the first one.
    out.read.reset();  // the host went away
    EventWriter writer(out.write.get());
    // Several sends, so that an event after a failed write is tried as well, and then the much
    // longer report.
    for (int i = 0; i < 3; ++i) writer.send(RecorderEvent::state("recording", i * 250));
    writer.send(RecorderEvent::finished(fullManifest()));
    SUCCEED();  // still running: no SIGPIPE ended the process
}

}  // namespace
}  // namespace kiv::recorder
