// KIVNativeExporter as its host meets it: the command line, the ready line, the answer to every
// kind of bad line, descriptor 3 present or not, and the two ways the process ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/plugin_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kUsageLog =
    "[kiv-native-exporter] usage: KIVNativeExporter --serve  (JSON lines on stdin/stdout, frames on fd 3)";
const std::string kNoPipeLog = "[kiv-native-exporter] no frame pipe on fd 3; encode.start will be refused";
const std::string kClosedLog = "[kiv-native-exporter] stdin closed; shutting down";

// The defaults describe a movie the exporter accepts, so a test can change one field and know what
// its answer is about. The frame rate is fixed at 30/1, on which the duration expected in
// EncodeThroughTheFramePipe rests.
std::string encodeStart(const std::string& id, const fs::path& output, int width = 64, int height = 48,
                        const std::string& codec = "h264", const std::string& container = "mov") {
    // Building the line with the JSON library escapes the path and puts the whole request on one
    // line, as the protocol ends a request at a line feed.
    return nlohmann::json{{"id", id},
                          {"command", "encode.start"},
                          {"output", output.string()},
                          {"container", container},
                          {"video",
                           {{"codec", codec},
                            {"width", width},
                            {"height", height},
                            {"frameRateNumerator", 30},
                            {"frameRateDenominator", 1}}}}
        .dump();
}

// Reads lines until every expected id has answered; the lines by id.
std::map<std::string, std::string> responsesFor(ExporterProcess& exporter, size_t count) {
    std::map<std::string, std::string> byId;
    while (byId.size() < count) {
        auto line = exporter.nextResponse();
        // The output has ended or nothing came: the map goes back short, and the callers notice
        // the missing ids themselves.
        if (!line) break;
        // With exceptions turned off, text that does not parse gives a discarded value. That is
        // not an object either, so the check below reports the line instead of a throw ending the
        // test.
        auto document = nlohmann::json::parse(*line, nullptr, false);
        EXPECT_TRUE(document.is_object()) << *line;
        if (!document.is_object()) continue;
        // An answer without an id is filed under the empty string and still counts towards the
        // number awaited.
        const std::string id = document.value("id", "");
        // A repeated id does not make the map grow, so the loop would read one line more for it;
        // the failure recorded here names the id.
        EXPECT_FALSE(byId.contains(id)) << "two answers for " << id;
        byId[id] = *line;
    }
    return byId;
}

// Only the exact argument --serve starts the service. The sets try no argument, the flag with a
// value, one dash, and the word without dashes or in another case.
TEST(ExporterE2eTest, WithoutServeTheUsageLineAndStatus64) {
    const std::vector<std::vector<std::string>> argumentSets = {
        {}, {"--serve=1"}, {"-serve"}, {"serve", "--Serve"}};
    for (const auto& arguments : argumentSets) {
        ExporterProcess exporter({.arguments = arguments});
        EXPECT_EQ(exporter.waitForExit(), 64);
        // Standard output belongs to the protocol, so the usage text must appear on standard error
        // alone and no ready line may come before it.
        EXPECT_EQ(exporter.remainingOutput(), "");
        EXPECT_EQ(exporter.errorText(), kUsageLog + "\n");
    }
}

TEST(ExporterE2eTest, ReadyFirstThenEndOfInputEndsWithStatus0) {
    // Further arguments around the flag change nothing.
    ExporterProcess exporter({.arguments = {"--verbose", "--serve", "extra"}});
    EXPECT_EQ(exporter.nextLine(), kReadyLine);
    // Cancelling a target that is not running succeeds, which makes this the simplest request that
    // shows the service is answering.
    exporter.send(R"({"id":"c","command":"audio.cancel","target":"nobody"})");
    EXPECT_EQ(exporter.nextLine(), success("c"));
    // A last line without a line feed still counts.
    exporter.write(R"({"id":"z","command":"audio.cancel","target":"nobody"})");
    // Closing the input is what ends the unfinished line, so the request must be answered after
    // the end of input has been seen.
    exporter.closeInput();
    EXPECT_EQ(exporter.nextLine(), success("z"));
    EXPECT_EQ(exporter.waitForExit(5s), 0);
    EXPECT_EQ(exporter.remainingOutput(), "");
    // The whole log is compared, so a notice about the two extra arguments or about the frame pipe
    // would fail here too.
    EXPECT_EQ(exporter.logLines(), std::vector<std::string>{kClosedLog});
}

TEST(ExporterE2eTest, WithoutAFramePipeTheNoticeAndEncodeStartIsRefused) {
    testsupport::TempDir dir;
    // An open descriptor 3 is not enough: a regular file there counts as no frame pipe, just as a
    // closed descriptor does.
    for (FrameChannel channel : {FrameChannel::closed, FrameChannel::regularFile}) {
        ExporterProcess exporter({.frames = channel});
        EXPECT_EQ(exporter.nextLine(), kReadyLine);
        exporter.send(encodeStart("e1", dir.file("a.mov")));
        // The settings themselves are valid, so the refusal can only come from the missing pipe.
        EXPECT_EQ(exporter.nextLine(), failure("e1", "The helper was started without a frame pipe on fd 3."));
        // Every other request is still served.
        exporter.send(R"({"id":"f","command":"encode.finish","frames":3})");
        // The refused start must leave no encode behind. If it did, this finish would wait for
        // three frames instead of failing at once.
        EXPECT_EQ(exporter.nextLine(), failure("f", "No encode is running."));
        exporter.send(R"({"id":"q","command":"quit"})");
        EXPECT_EQ(exporter.nextLine(), success("q"));
        EXPECT_EQ(exporter.waitForExit(5s), 0);
        const auto log = exporter.logLines();
        ASSERT_FALSE(log.empty());
        // The notice is the first line of the log; what the shutdown by quit adds after it is not
        // compared here.
        EXPECT_EQ(log.front(), kNoPipeLog);
    }
    // With the pipe: no notice.
    ExporterProcess exporter;
    EXPECT_EQ(exporter.nextLine(), kReadyLine);
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(5s), 0);
    // The comparison is exact, so the notice about the missing pipe would show up as an extra
    // line.
    EXPECT_EQ(exporter.logLines(), std::vector<std::string>{kClosedLog});
}

TEST(ExporterE2eTest, EveryBadLineGetsItsAnswer) {
    testsupport::TempDir dir;
    const std::string output = dir.file("out.mov").string();
    // The fields come without their braces so that a case can add to them. Case s5 appends a
    // second width, the text "64", after the number 64; the later key wins in the parser, so the
    // answer complains about the type.
    const std::string video =
        R"("codec":"h264","width":64,"height":48,"frameRateNumerator":30,"frameRateDenominator":1)";
    struct Case {
        std::string line;
        std::string id;        // empty: no answer, only a log line
        std::string expected;  // the answer, or the log line's message
    };
    // Each id is used once, because the answers are looked up by id. The lines that ask to quit
    // without a usable id do not end the exporter: the id is checked before the command is read.
    // Cases f5 and f6 lie just outside the range, at 0 and 2147483647, and c2 passes because a
    // single space is not an empty target.
    const std::vector<Case> cases = {
        {"not json", "", "The line is not a JSON object."},
        {"[1,2]", "", "The line is not a JSON object."},
        {R"("quit")", "", "The line is not a JSON object."},
        {"   ", "", "The line is not a JSON object."},
        {R"({"id":5,"command":"quit"})", "", "The request has no string id."},
        {R"({"id":"","command":"quit"})", "", "The request has no string id."},
        {R"({"command":"quit"})", "", "The request has no string id."},
        {R"({"id":"n1"})", "n1", failure("n1", "The request has no command.")},
        {R"({"id":"n2","command":7})", "n2", failure("n2", "The request has no command.")},
        {R"({"id":"n3","command":null})", "n3", failure("n3", "The request has no command.")},
        {R"({"id":"u1","command":"Quit"})", "u1", failure("u1", "Unknown command \"Quit\".")},
        {R"({"id":"u2","command":""})", "u2", failure("u2", "Unknown command \"\".")},
        {R"({"id":"f1","command":"encode.finish"})", "f1", failure("f1", "encode.finish: missing frames.")},
        {R"({"id":"f2","command":"encode.finish","frames":null})", "f2",
         failure("f2", "encode.finish: missing frames.")},
        {R"({"id":"f3","command":"encode.finish","frames":"10"})", "f3",
         failure("f3", "encode.finish: frames has the wrong type; expected a whole number.")},
        {R"({"id":"f4","command":"encode.finish","frames":2.5})", "f4",
         failure("f4", "encode.finish: frames is not valid.")},
        {R"({"id":"f5","command":"encode.finish","frames":0})", "f5",
         failure("f5", "encode.finish: frames must be between 1 and 2147483646 (got 0).")},
        {R"({"id":"f6","command":"encode.finish","frames":2147483647})", "f6",
         failure("f6", "encode.finish: frames must be between 1 and 2147483646 (got 2147483647).")},
        {R"({"id":"c1","command":"audio.cancel","target":""})", "c1",
         failure("c1", "audio.cancel: target must be the id of an audio.process request.")},
        {R"({"id":"c2","command":"audio.cancel","target":" "})", "c2", success("c2")},
        {R"({"id":"c3","command":"audio.cancel"})", "c3", failure("c3", "audio.cancel: missing target.")},
        {R"({"id":"c4","command":"audio.cancel","target":["x"]})", "c4",
         failure("c4", "audio.cancel: target has the wrong type; expected a string.")},
        {R"({"id":"a1","command":"audio.process","input":"/in.wav","output":"/out.wav","chain":[{"key":"aufx/dcmp/appl"},{"state":"AA=="}]})",
         "a1", failure("a1", "audio.process: missing chain[1].key.")},
        {R"({"id":"s1","command":"encode.start","output":")" + output + R"(","container":"mov","video":5})",
         "s1", failure("s1", "encode.start: video has the wrong type; expected an object or a list.")},
        {R"({"id":"s2","command":"encode.start","output":5,"container":"mov","video":{)" + video + "}}", "s2",
         failure("s2", "encode.start: output has the wrong type; expected a string.")},
        {R"({"id":"s3","command":"encode.start","output":")" + output +
             R"(","container":"mov","video":{"codec":"h264","width":1,"height":48,"frameRateNumerator":30,"frameRateDenominator":1}})",
         "s3", failure("s3", "encode.start: video.width must be between 2 and 16384 (got 1).")},
        {R"({"id":"s4","command":"encode.start","output":")" + output +
             R"(","container":"mov","video":{"codec":"prores422","width":1921,"height":1080,"frameRateNumerator":30,"frameRateDenominator":1}})",
         "s4", failure("s4", "encode.start: prores422 needs an even width (got 1921x1080).")},
        {R"({"id":"s5","command":"encode.start","output":")" + output + R"(","container":"mov","video":{)" +
             video + R"(,"width":"64"}})",
         "s5", failure("s5", "encode.start: video.width has the wrong type; expected a whole number.")},
        {R"({"id":"e1","command":"effects.edit","effect":{"key":7}})", "e1",
         failure("e1", "effects.edit: effect.key has the wrong type; expected a string.")},
        {R"({"id":"e2","command":"effects.edit"})", "e2", failure("e2", "effects.edit: missing effect.")},
        // A carriage return before the line feed is part of the line end; bytes that are not
        // UTF-8 become U+FFFD.
        {R"({"id":"r1","command":"audio.cancel","target":"x"})"
         "\r",
         "r1", success("r1")},
        {"{\"id\":\"r2\xff\",\"command\":\"audio.cancel\",\"target\":\"x\"}", "r2\xEF\xBF\xBD",
         success("r2\xEF\xBF\xBD")},
        // Requests without a body ignore every other key.
        {R"({"id":"l1","command":"encode.cancel","frames":"many","video":5})", "l1", success("l1")},
    };

    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    // Log lines carry no id, so they are compared in the order in which the bad lines were sent,
    // with the closing notice last.
    std::vector<std::string> expectedLog;
    size_t answered = 0;
    for (const auto& c : cases) {
        exporter.send(c.line);
        if (c.id.empty()) {
            // Without an id there is nobody to address an answer to, so the line leaves its trace
            // in the log only.
            expectedLog.push_back("[kiv-native-exporter] ignored a line: " + c.expected);
        } else {
            // Counts the answers to wait for; a case without an id would make responsesFor wait
            // for a line that does not come.
            ++answered;
        }
        // Empty lines are skipped without a trace.
        exporter.send("");
    }
    // All lines are sent before the first answer is read, so the answers may arrive in any order.
    const auto responses = responsesFor(exporter, answered);
    for (const auto& c : cases) {
        if (c.id.empty()) continue;
        auto it = responses.find(c.id);
        // Stops the test here, since the next line would otherwise read through the end iterator.
        ASSERT_NE(it, responses.end()) << "no answer to " << c.line;
        EXPECT_EQ(it->second, c.expected) << c.line;
    }
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(5s), 0);
    // The expected answers have all been taken by now, so anything left would be a second answer
    // or an answer to a line that should only be logged.
    EXPECT_EQ(exporter.remainingOutput(), "");
    expectedLog.push_back(kClosedLog);
    EXPECT_EQ(exporter.logLines(), expectedLog);
}

// An input that keeps its job busy for hours (inputs that are not regular files, which could hold a
// job forever, are refused before they are opened).
struct StuckInput {
    // Constructing the object creates the file. Inside the call, path is the parameter; the member
    // of the same name takes the path that the fixture returns.
    explicit StuckInput(const fs::path& path) : path(audiofixtures::makeLongSilentWav(path)) {}
    fs::path path;
};

TEST(ExporterE2eTest, QuitEndsWithin2SecondsEvenWithAStuckAudioJob) {
    testsupport::TempDir dir;
    StuckInput input(dir.file("stuck.wav"));
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    // The silent input keeps j1 running until it is cancelled, which the next requests depend on.
    exporter.send(audioProcess("j1", input.path, dir.file("out.wav")));
    // The id is taken while the job runs; unknown and running targets are cancelled alike.
    exporter.send(audioProcess("j1", input.path, dir.file("other.wav")));
    // The refusal of the second j1 is the first answer to arrive, because the first j1 is still at
    // work and has nothing to answer yet.
    EXPECT_EQ(exporter.nextResponse(),
              failure("j1", "An audio.process request with id j1 is already running."));
    exporter.send(R"({"id":"c1","command":"audio.cancel","target":"j1"})");
    exporter.send(R"({"id":"c2","command":"audio.cancel","target":"nobody"})");
    // The cancelled job answers as it ends, in any order with the cancels.
    std::set<std::string> answers;
    // A missing answer enters the set as an empty string and a repeated one makes it smaller, so
    // the comparison below catches both.
    for (int i = 0; i < 3; ++i) answers.insert(exporter.nextResponse().value_or(""));
    EXPECT_EQ(answers, (std::set<std::string>{success("c1"), success("c2"), failure("j1", "Cancelled.")}));

    // A job still running when quit comes is cancelled too.
    exporter.send(audioProcess("j2", input.path, dir.file("out.wav")));
    // The clock starts before quit is sent, so the measured time covers the whole way from the
    // request to the exit.
    const auto quitAt = std::chrono::steady_clock::now();
    exporter.send(R"({"id":"q","command":"quit"})");
    // Lines after quit are dropped once the shutdown has begun.
    exporter.send(R"({"id":"late","command":"audio.cancel","target":"x"})");
    // The wait allows far more than the limit checked below, so an exit that is merely slow is
    // reported with its measured time.
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    const auto took = std::chrono::steady_clock::now() - quitAt;
    // The shutdown waits 2 s at most for jobs; the rest is the process's own start and end.
    EXPECT_LT(took, 2500ms);
    // Quit is answered, and so is the job it cancels; a line that comes after quit is answered only
    // when it was read before the shutdown began.
    std::istringstream rest(exporter.remainingOutput());
    bool quitAnswered = false;
    for (std::string line; std::getline(rest, line);) {
        // Progress of the running job may still be in the output; only answers are judged here.
        if (line.find("\"event\":") != std::string::npos) continue;
        quitAnswered = quitAnswered || line == success("q");
        // The order of these lines is left open. Any other text fails, for example j2 answered
        // with a success or with another error.
        EXPECT_TRUE(line == success("q") || line == success("late") || line == failure("j2", "Cancelled."))
            << line;
    }
    EXPECT_TRUE(quitAnswered);
}

std::vector<fs::path> partialFilesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // PartialFile puts the mark before the extension, as in .rendered.1A2B3C4D.partial.wav, so
        // the name is searched for it and not compared at its end. Only the folder itself is
        // looked through, not its subfolders.
        if (entry.path().filename().string().find(".partial") != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

TEST(ExporterE2eTest, QuitRemovesThePartialFileOfARunningJob) {
    testsupport::TempDir dir;
    const fs::path output = dir.file("rendered.wav");
    StuckInput input(dir.file("stalled.wav"));
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(audioProcess("j", dir.file("stalled.wav"), output));
    // No answer tells when the job creates its file, so the folder is polled every 10 ms for at
    // most 20 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (partialFilesIn(dir.path()).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Without a partial file at this point, the check after the exit would find an empty folder
    // and pass without having tested the removal.
    ASSERT_FALSE(partialFilesIn(dir.path()).empty()) << "the job never started writing";

    // Hosts close the input right after quit; the end of input must not cut the cleanup short.
    exporter.send(R"({"id":"q","command":"quit"})");
    exporter.closeInput();
    std::vector<std::string> events;
    // The first answer after quit must be quit's own. Progress lines met on the way go into events
    // and do not count as answers.
    EXPECT_EQ(exporter.nextResponse(&events), success("q"));
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    // The folder is looked at only after the exit, because the removal may go on until the process
    // ends.
    EXPECT_EQ(partialFilesIn(dir.path()), std::vector<fs::path>{});
    // The output's name is taken only when a finished partial file is renamed to it, so a
    // cancelled job must leave no file there.
    EXPECT_FALSE(fs::exists(output));
}

// Packed RGBA frames of a moving gradient.
std::string framesOf(int width, int height, int count) {
    // The cast comes first so that the whole product is computed as size_t. Ten frames of 64x48
    // take 64 * 48 * 4 * 10 = 122880 bytes.
    std::string bytes(size_t(width) * height * 4 * count, '\0');
    size_t at = 0;
    for (int frame = 0; frame < count; ++frame) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Each frame shifts the gradient by 8, and the mask keeps the value within one
                // byte: x = 63 in frame 9 gives 252 + 72 = 324, which wraps to 68.
                bytes[at++] = char((x * 4 + frame * 8) & 0xFF);
                bytes[at++] = char((y * 4) & 0xFF);
                bytes[at++] = char((frame * 20) & 0xFF);
                bytes[at++] = char(0xFF);
            }
        }
    }
    return bytes;
}

TEST(ExporterE2eTest, EncodeThroughTheFramePipe) {
    testsupport::TempDir dir;
    const fs::path movie = dir.file("movie.mov");
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    // Cancelling succeeds with no encode running, and must not get in the way of the start that
    // follows.
    exporter.send(R"({"id":"c0","command":"encode.cancel"})");
    EXPECT_EQ(exporter.nextResponse(), success("c0"));
    exporter.send(encodeStart("s1", movie));
    // The start is answered before any frame is written, so a host can wait for this answer and
    // then fill the pipe.
    EXPECT_EQ(exporter.nextResponse(), success("s1"));
    exporter.send(encodeStart("s2", dir.file("second.mov")));
    // One encode runs at a time: the second start is refused although its output is another file,
    // and the first goes on undisturbed.
    EXPECT_EQ(exporter.nextResponse(), failure("s2", "An encode is already running."));

    // The frames must have the size given in the start, 64x48, and be as many as the finish names;
    // a finish that names more waits for the rest.
    exporter.writeFrames(framesOf(64, 48, 10));
    exporter.send(R"({"id":"f1","command":"encode.finish","frames":10})");
    std::vector<std::string> events;
    const auto finished = exporter.nextResponse(&events);
    ASSERT_TRUE(finished);
    const auto result = nlohmann::json::parse(*finished);
    EXPECT_EQ(result["id"], "f1");
    EXPECT_EQ(result["ok"], true) << *finished;
    EXPECT_EQ(result["result"]["frames"], 10);
    EXPECT_EQ(result["result"]["output"], movie.string());
    // Ten frames at 30/1 per second last 10 / 30 = 0.333... seconds, which has no exact binary
    // form, hence the small tolerance.
    EXPECT_NEAR(result["result"]["durationSeconds"].get<double>(), 10.0 / 30.0, 1e-9);
    ASSERT_FALSE(events.empty());
    // Progress carries the id of the start, s1, and not that of the finish. The last event must
    // have reached all ten frames, and since the text is compared whole, the order of its keys
    // counts.
    EXPECT_EQ(events.back(), R"({"event":"encodeProgress","frames":10,"id":"s1"})");
    EXPECT_TRUE(fs::exists(movie));
    // Committing renames the partial file, so the movie must be the only trace of the encode.
    EXPECT_EQ(partialFilesIn(dir.path()), std::vector<fs::path>{});

    exporter.send(R"({"id":"f2","command":"encode.finish","frames":10})");
    // The finished encode has given up its place, so a second finish finds nothing to end and a
    // new start is accepted below.
    EXPECT_EQ(exporter.nextResponse(), failure("f2", "No encode is running."));

    // A running encode is cancelled by quit and leaves nothing behind.
    exporter.send(encodeStart("s3", dir.file("cancelled.mov")));
    EXPECT_EQ(exporter.nextResponse(), success("s3"));
    // Three frames and no finish leave the encode open, so quit meets it in the middle of its
    // work.
    exporter.writeFrames(framesOf(64, 48, 3));
    exporter.send(R"({"id":"q","command":"quit"})");
    exporter.closeInput();
    EXPECT_EQ(exporter.nextResponse(), success("q"));
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    // Neither the final name nor a partial file may remain, which is checked once the process has
    // ended and can write no more.
    EXPECT_FALSE(fs::exists(dir.file("cancelled.mov")));
    EXPECT_EQ(partialFilesIn(dir.path()), std::vector<fs::path>{});
}

// Every request read before the exporter ends gets one answer: the work's own, or a failure where
// the shutdown cuts the work short, whether the input ends or quit comes with the input held open.
TEST(ExporterE2eTest, EveryRequestReadBeforeTheEndIsAnswered) {
    testsupport::TempDir dir;
    const std::string list = R"({"id":"l","command":"effects.list"})";
    struct Case {
        std::vector<std::string> lines;
        bool quit = false;  // else the input ends after the lines
        std::set<std::string> ids;
    };
    // The cases cover work cut short by the end of input, work followed by quit, and requests
    // queued behind one that cannot complete. The ids within a case differ, as they are compared
    // as a set.
    const std::vector<Case> cases = {
        {{list}, false, {"l"}},
        {{encodeStart("s", dir.file("alone.mov"))}, false, {"s"}},
        {{list, encodeStart("s", dir.file("quit.mov")), R"({"id":"q","command":"quit"})"},
         true,
         {"l", "s", "q"}},
        // The finish waits for frames that never come; the cancel queued behind it.
        {{encodeStart("s", dir.file("finish.mov")), R"({"id":"f","command":"encode.finish","frames":100})",
          R"({"id":"c","command":"encode.cancel"})"},
         false,
         {"s", "f", "c"}},
    };
    for (const auto& c : cases) {
        ExporterProcess exporter;
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        for (const auto& line : c.lines) exporter.send(line);
        // In the quit case the input stays open, so the exit can only be the work of quit.
        if (!c.quit) exporter.closeInput();
        auto answers = responsesFor(exporter, c.ids.size());
        EXPECT_EQ(exporter.waitForExit(10s), 0) << c.lines.front();
        std::set<std::string> ids;
        for (const auto& [id, line] : answers) ids.insert(id);
        // The sets are compared whole, so a request left without an answer and an answer nobody
        // asked for both fail.
        EXPECT_EQ(ids, c.ids) << c.lines.front();
        // The finish fails whether the shutdown's cancel comes while it waits or before the queue
        // takes it up.
        if (answers.contains("f")) {
            // If the finish was already waiting for its 100 frames, it is told of the cancel; if
            // the cancel came first, it finds no encode at all.
            EXPECT_TRUE(answers["f"] == failure("f", "The encode was cancelled.") ||
                        answers["f"] == failure("f", "No encode is running."))
                << answers["f"];
        }
        std::istringstream rest(exporter.remainingOutput());
        for (std::string line; std::getline(rest, line);) {
            // Every awaited answer has been read above, so only events may follow.
            EXPECT_NE(line.find("\"event\":"), std::string::npos) << "a second answer: " << line;
        }
    }
}

TEST(ExporterE2eTest, EffectsAreListedAndTheEditorNeedsADisplay) {
    // The search path names the test bundles, so the list does not depend on the plugins installed
    // on the machine.
    ExporterProcess exporter({.environment = {{"LV2_PATH", testsupport::testPluginBundles().string()}}});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(R"({"id":"l","command":"effects.list"})");
    const auto listed = exporter.nextResponse();
    ASSERT_TRUE(listed);
    const auto list = nlohmann::json::parse(*listed);
    EXPECT_EQ(list["ok"], true) << *listed;
    // This is a reference into list, which therefore has to live as long as effects is used.
    const auto& effects = list["result"]["effects"];
    ASSERT_TRUE(effects.is_array() && !effects.empty()) << *listed;
    const std::string key = effects[0]["key"];

    exporter.send(
        nlohmann::json{{"id", "e"}, {"command", "effects.edit"}, {"effect", {{"key", key}}}}.dump());
    // The key comes from the list just received, so the request names a known effect and fails for
    // want of a display, not for an unknown key.
    EXPECT_EQ(exporter.nextResponse(), failure("e", "No display is available to show the plugin window."));
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
}

// The libraries' own complaints carry the program's prefix like its own lines: FFmpeg's about a movie
// cut before its index, Qt's about a missing runtime folder, lilv's about a plugin library it cannot
// open (such a plugin is still listed: the list is of what is installed).
TEST(ExporterE2eTest, ABadInputFileGivesOnlyPrefixedLinesOnStandardError) {
    testsupport::TempDir dir;
    const fs::path input = testsupport::makeTone(dir.file("cut.m4a"));
    // The file is cut in place, so input still names it and the job opens the damaged movie.
    audiofixtures::truncateToHalf(input);
    const fs::path tone = testsupport::makeTone(dir.file("tone.m4a"));
    testsupport::writeUnloadablePluginBundle(dir.path());
    // The empty runtime folder draws out Qt's complaint. The search path is the test's own folder,
    // so the unloadable plugin is the only one found there.
    ExporterProcess exporter({.environment = {{"XDG_RUNTIME_DIR", ""}, {"LV2_PATH", dir.path().string()}}});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(audioProcess("a1", input, dir.file("out.wav")));
    auto answer = exporter.nextResponse();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("ok":false)"), std::string::npos) << *answer;

    exporter.send(R"({"id":"l","command":"effects.list"})");
    answer = exporter.nextResponse();
    ASSERT_TRUE(answer);
    // The list is copied on purpose: the parsed document is a temporary that ends with this
    // statement, and a reference into it would dangle.
    const auto effects = nlohmann::json::parse(*answer)["result"]["effects"];
    ASSERT_EQ(effects.size(), 1u) << *answer;
    EXPECT_EQ(effects[0]["name"], "Test Unloadable");
    // The tone is intact this time, so the job fails because of the plugin in its chain and not
    // because of its input.
    exporter.send(
        nlohmann::json{{"id", "a2"},
                       {"command", "audio.process"},
                       {"input", tone.string()},
                       {"output", dir.file("out.wav").string()},
                       {"chain", nlohmann::json::array({nlohmann::json{{"key", effects[0]["key"]}}})}}
            .dump());
    answer = exporter.nextResponse();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("ok":false)"), std::string::npos) << *answer;
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(), 0);

    // The text is taken after the exit, so it also holds what the libraries wrote during the
    // shutdown.
    const std::string log = exporter.errorText();
    // These three checks make sure that each library has spoken; without them the prefix check
    // below could pass on the program's own lines alone.
    EXPECT_NE(log.find("moov atom not found"), std::string::npos) << log;
    EXPECT_NE(log.find("QStandardPaths: XDG_RUNTIME_DIR not set"), std::string::npos) << log;
    EXPECT_NE(log.find("lilv_lib_open(): error: Failed to open library"), std::string::npos) << log;
    const std::string prefix = "[kiv-native-exporter] ";
    std::istringstream lines(log);
    // A complaint of several lines needs the prefix on each of them, since every line is tested by
    // itself.
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with(prefix)) << line;
}

}  // namespace
}  // namespace kiv::exporter::e2e
