// What a host meets at the edges: unusual bytes and numbers in request lines, deep saved states,
// inputs that are not files, damaged and multichannel sound, outputs that cannot be written, a
// vanished output folder, file systems without rename's flags or hard links, read-only and full
// disks, and the signals that end the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter_process.hpp"
#include "kiv/foundation/base64.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/fuse_folder.hpp"
#include "kiv/testsupport/ntfs_disk.hpp"
#include "kiv/testsupport/property_lists.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter::e2e {
namespace {

namespace fs = std::filesystem;
using audiofixtures::runFfmpeg;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

nlohmann::json encodeStartJson(const std::string& id, const fs::path& output,
                               const std::string& container = "mov") {
    return {{"id", id},
            {"command", "encode.start"},
            {"output", output.string()},
            {"container", container},
            {"video",
             {{"codec", "h264"},
              {"width", 64},
              {"height", 48},
              {"frameRateNumerator", 30},
              {"frameRateDenominator", 1}}}};
}

std::string framesOf(int count) {
    return std::string(size_t(64) * 48 * 4 * count, '\x40');
}

// Encodes five frames into `movie`; the test fails where the start or the finish does.
void encodeFiveFrames(ExporterProcess& exporter, const fs::path& movie,
                      const std::string& container = "mov") {
    exporter.send(encodeStartJson("s", movie, container).dump());
    ASSERT_EQ(exporter.nextResponse(), success("s"));
    exporter.writeFrames(framesOf(5));
    exporter.send(R"({"id":"f","command":"encode.finish","frames":5})");
    const auto finished = exporter.nextResponse();
    ASSERT_TRUE(finished);
    EXPECT_EQ(nlohmann::json::parse(*finished)["ok"], true) << *finished;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool hasPartialFile(const fs::path& folder) {
    for (const auto& name : namesIn(folder)) {
        if (name.find(".partial") != std::string::npos) return true;
    }
    return false;
}

std::string deepXml(size_t levels) {
    std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key>";
    for (size_t i = 0; i < levels; ++i) text += "<array>";
    for (size_t i = 0; i < levels; ++i) text += "</array>";
    return text + "</dict></plist>\n";
}

TEST(ExporterHostCasesTest, EveryReadableLineIsAnsweredAndAWholeLineIsOneObject) {
    const std::string nulThenMore =
        std::string(R"({"id":"z1","command":"audio.cancel","target":"x"})") + '\0' + "junk";
    const std::string nulThenObject = std::string(R"({"id":"z2","command":"audio.cancel","target":"x"})") +
                                      '\0' + R"({"id":"z3","command":"quit"})";
    const std::string deepState = foundation::base64Encode(deepXml(100000));
    const std::string deepJson = std::string(600, '[') + std::string(600, ']');
    struct Case {
        std::string line;
        std::string id;        // empty: no answer, only a log line
        std::string expected;  // the answer, or the log line's message
    };
    const std::vector<Case> cases = {
        {nulThenMore, "", "The line is not a JSON object."},
        {nulThenObject, "", "The line is not a JSON object."},
        {R"({"id":"n1","command":"encode.finish","frames":-9223372036854775809})", "n1",
         failure("n1", "encode.finish: frames is not valid.")},
        {R"({"id":"n2","command":"encode.finish","frames":9223372036854775808})", "n2",
         failure("n2", "encode.finish: frames is not valid.")},
        {R"({"id":"n3","command":"encode.finish","frames":-9223372036854775808})", "n3",
         failure("n3", "encode.finish: frames must be between 1 and 2147483646 (got -9223372036854775808).")},
        {R"({"id":"i1","command":"encode.finish","frames":1e400})", "i1",
         failure("i1", "encode.finish: frames is not valid.")},
        {R"({"id":"i2","command":"encode.finish","frames":-1e400})", "i2",
         failure("i2", "encode.finish: frames is not valid.")},
        {R"({"id":"i3","command":"audio.cancel","target":"x","extra":1e400})", "i3", success("i3")},
        {R"({"id":"i4","command":"audio.process","input":"/in.wav","output":"/out.wav","channels":1e400})",
         "i4", failure("i4", "audio.process: channels is not valid.")},
        {R"({"id":"i5","command":"encode.start","output":"/o.mov","container":"mov","audio":1e400,"video":{"codec":"h264","width":64,"height":48,"frameRateNumerator":30,"frameRateDenominator":1}})",
         "i5", failure("i5", "encode.start: audio has the wrong type; expected an object or a list.")},
        // A lone surrogate escape, as a host writes a string cut inside a pair: a path holding one names
        // no file; text that is only carried reads it as U+FFFD.
        {R"({"id":"s1","command":"audio.cancel","target":"x\udfff"})", "s1", success("s1")},
        {R"({"id":"s\udfff2","command":"audio.cancel","target":"x"})", "s" + kReplacement + "2",
         success("s" + kReplacement + "2")},
        {R"({"id":"s3","command":"audio.cancel","target":"\ud83d\ude00"})", "s3", success("s3")},
        {R"({"id":"s4","command":"audio.process","input":"/in\udfff.wav","output":"/out.wav"})", "s4",
         failure("s4", "audio.process: input is not valid.")},
        {R"({"id":"s5","command":"audio.process","input":"/in.wav","output":"/out\ud83d.wav"})", "s5",
         failure("s5", "audio.process: output is not valid.")},
        {R"({"id":"s6","command":"encode.start","output":"/o.mov","container":"mov","audio":{"input":"/a\ud800","codec":"aac"},"video":{"codec":"h264","width":64,"height":48,"frameRateNumerator":30,"frameRateDenominator":1}})",
         "s6", failure("s6", "encode.start: audio.input is not valid.")},
        // A value nested more than 512 levels fails where it is read and is ignored where nothing reads it.
        {R"({"id":"d3","command":"audio.cancel","target":)" + deepJson + "}", "d3",
         failure("d3", "audio.cancel: target has the wrong type; expected a string.")},
        {R"({"id":"d4","command":"audio.process","input":"/in.wav","output":"/out.wav","chain":[{"key":"aufx/abcd/efgh","state":)" +
             deepJson + "}]}",
         "d4", failure("d4", "audio.process: chain[0].state has the wrong type; expected a string.")},
        {R"({"id":"d5","command":"audio.cancel","target":"x","extra":)" + deepJson + "}", "d5",
         success("d5")},
        // A NUL character in a path.
        {R"({"id":"z4","command":"audio.process","input":"/in\u0000.wav","output":"/out.wav"})", "z4",
         failure("z4", "audio.process: input holds a NUL character, so it names no file.")},
        {R"({"id":"d1","command":"effects.edit","effect":{"key":"aufx/abcd/efgh","state":")" + deepState +
             R"("}})",
         "d1",
         failure("d1",
                 "effects.edit: effect.state is not an Audio Unit state (a property-list dictionary).")},
        {R"({"id":"d2","command":"audio.process","input":"/in.wav","output":"/out.wav","chain":[{"key":"aufx/abcd/efgh","state":")" +
             deepState + R"("}]})",
         "d2",
         failure("d2",
                 "audio.process: chain[0].state is not an Audio Unit state (a property-list dictionary).")},
    };

    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    std::vector<std::string> expectedLog;
    size_t answered = 0;
    for (const auto& c : cases) {
        exporter.send(c.line);
        if (c.id.empty()) {
            expectedLog.push_back("[kiv-native-exporter] ignored a line: " + c.expected);
        } else {
            ++answered;
        }
    }
    std::map<std::string, std::string> byId;
    while (byId.size() < answered) {
        auto line = exporter.nextResponse();
        if (!line) break;
        byId[nlohmann::json::parse(*line).value("id", "")] = *line;
    }
    for (const auto& c : cases) {
        if (c.id.empty()) continue;
        ASSERT_TRUE(byId.contains(c.id)) << "no answer to " << c.line.substr(0, 200);
        EXPECT_EQ(byId[c.id], c.expected) << c.line.substr(0, 200);
    }
    EXPECT_FALSE(byId.contains("z1") || byId.contains("z2") || byId.contains("z3"));
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    expectedLog.push_back("[kiv-native-exporter] stdin closed; shutting down");
    EXPECT_EQ(exporter.logLines(), expectedLog);
}

// Saved states from a damaged or crafted project: binary lists whose objects share references (a
// few hundred bytes that stand for about a million values) are refused at once, without the memory,
// and an XML text of 200,000 entity references reads as quickly as any; the reading thread goes on
// answering. The same exporter answering small states is the yardstick for the memory.
TEST(ExporterHostCasesTest, SavedStatesThatWouldExplodeAreRefusedAtOnce) {
    const std::string refused = "is not an Audio Unit state (a property-list dictionary).";
    auto edit = [](const std::string& id, const std::string& state) {
        return R"({"id":")" + id +
               R"(","command":"effects.edit","effect":{"key":"aufx/abcd/efgh","state":")" +
               foundation::base64Encode(state) + R"("}})";
    };
    auto process = [](const std::string& id, const std::string& state) {
        return R"({"id":")" + id +
               R"(","command":"audio.process","input":"/in.wav","output":"/out.wav","chain":[{"key":"aufx/abcd/efgh","state":")" +
               foundation::base64Encode(state) + R"("}]})";
    };
    std::string entities = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key><string>";
    for (int i = 0; i < 200000; ++i) entities += "a&lt;";
    entities += "</string></dict></plist>\n";
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {edit("arrays", testsupport::sharedReferencePlist(20, false)),
         "effects.edit: effect.state " + refused},
        {edit("dictionaries", testsupport::sharedReferencePlist(18, true)),
         "effects.edit: effect.state " + refused},
        {process("chain", testsupport::sharedReferencePlist(20, false)),
         "audio.process: chain[0].state " + refused},
        {edit("texts", testsupport::sharedTextPlist(1024, 65536)), "effects.edit: effect.state " + refused},
        // Read, so the request goes on to the effect, which is not installed (or to the display).
        {edit("entities", entities), ""},
    };
    const std::vector<std::pair<std::string, std::string>> small = {
        {edit("arrays", testsupport::sharedReferencePlist(4, false)), ""},
        {process("chain", testsupport::sharedReferencePlist(4, true)), ""},
    };
    auto serve = [](const std::vector<std::pair<std::string, std::string>>& requests) {
        ExporterProcess exporter;
        EXPECT_EQ(exporter.nextLine(), kReadyLine);
        for (const auto& [line, answer] : requests) exporter.send(line);
        exporter.send(R"({"id":"after","command":"audio.cancel","target":"x"})");
        // A generous limit: the whole takes well under a second; the quadratic reading took minutes.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::map<std::string, std::string> byId;
        while (byId.size() < requests.size() + 1) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            auto line = exporter.nextResponse(nullptr, left);
            if (!line) break;
            byId[nlohmann::json::parse(*line).value("id", "")] = *line;
        }
        exporter.closeInput();
        EXPECT_EQ(exporter.waitForExit(10s), 0);
        return std::pair{byId, exporter.peakResidentKilobytes()};
    };
    const auto [yardstick, smallPeak] = serve(small);
    EXPECT_EQ(yardstick.size(), small.size() + 1);
    const auto [answers, peak] = serve(hostile);
    EXPECT_TRUE(answers.contains("after"));
    for (const auto& [line, refusal] : hostile) {
        const std::string id = nlohmann::json::parse(line)["id"];
        ASSERT_TRUE(answers.contains(id)) << "no answer to " << id;
        const auto answer = nlohmann::json::parse(answers.at(id));
        EXPECT_EQ(answer["ok"], false) << answers.at(id);
        if (!refusal.empty()) {
            EXPECT_EQ(answers.at(id), failure(id, refusal));
        } else {
            EXPECT_EQ(answer["error"].get<std::string>().find(refused), std::string::npos) << answers.at(id);
        }
    }
    std::cout << "peak resident memory: " << (peak >> 10) << " MiB, answering small states "
              << (smallPeak >> 10) << " MiB\n";
    EXPECT_LT(peak, smallPeak + 100 * 1024) << "kilobytes";
}

// A request line may hold 64 MiB. A longer one is read through to its end without being kept: one
// whose id stands at its head (here an audio.process of 65 MiB) fails as that request, one without
// (a request that would be answered, one byte too long, its id further on) is logged as a line that
// cannot be read; the next line is served.
TEST(ExporterHostCasesTest, ALineLongerThanARequestMayBeIsAnsweredByTheIdAtItsHead) {
    const size_t limit = size_t{64} << 20;
    const auto padded = [](const std::string& head, const std::string& tail, size_t size) {
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };

    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(padded(R"({"id":"big","command":"audio.process","output":"/o.wav","input":")", R"("})",
                         limit + (size_t{1} << 20)));
    exporter.send(padded(R"({"target":")", R"(","id":"later","command":"audio.cancel"})", limit + 1));
    exporter.send(R"({"id":"next","command":"audio.cancel","target":"x"})");
    EXPECT_EQ(exporter.nextLine(), failure("big", "audio.process: The line is longer than 64 MiB."));
    EXPECT_EQ(exporter.nextLine(), success("next"));
    // An encode.cancel and a quit read nothing more of their line: too long, they still do what
    // they do, and the quit ends the exporter with its input still open.
    exporter.send(padded(R"({"id":"c","command":"encode.cancel","pad":")", R"("})", limit + 1));
    EXPECT_EQ(exporter.nextLine(), success("c"));
    exporter.send(padded(R"({"id":"q","command":"quit","pad":")", R"("})", limit + 1));
    EXPECT_EQ(exporter.nextLine(), success("q"));
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    EXPECT_EQ(exporter.remainingOutput(), "");
    EXPECT_EQ(
        exporter.logLines(),
        (std::vector<std::string>{"[kiv-native-exporter] ignored a line: The line is longer than 64 MiB."}));
    // The lines are not held several times over (well above 700 MiB here once it was): what was
    // read of one is let go as soon as it is past the limit.
    const long peak = exporter.peakResidentKilobytes();
    std::cout << "peak resident memory: " << (peak >> 10) << " MiB\n";
    EXPECT_LT(peak, 512 * 1024) << "kilobytes";
}

// Work that runs out of memory fails its own request, wherever it runs (the main thread, a job's
// thread, the encode queue); the exporter goes on serving and ends as usual.
TEST(ExporterHostCasesTest, WorkThatRunsOutOfMemoryFailsOnlyItsRequest) {
    testsupport::TempDir dir;
    const fs::path input = testsupport::makeTone(dir.file("in.wav"), 0.2);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"effects.list", R"({"id":"w","command":"effects.list"})"},
        {"effects.edit", R"({"id":"w","command":"effects.edit","effect":{"key":"aufx/abcd/efgh"}})"},
        {"audio.process", nlohmann::json{{"id", "w"},
                                         {"command", "audio.process"},
                                         {"input", input.string()},
                                         {"output", dir.file("out.wav").string()}}
                              .dump()},
        {"encode.start", encodeStartJson("w", dir.file("out.mov")).dump()},
    };
    for (const auto& [command, line] : cases) {
        SCOPED_TRACE(command);
        ExporterProcess exporter({.environment = {{"KIV_TEST_OUT_OF_MEMORY", command}}});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        exporter.send(line);
        EXPECT_EQ(exporter.nextResponse(), failure("w", "There is not enough memory for this request."));
        exporter.send(R"({"id":"next","command":"audio.cancel","target":"x"})");
        EXPECT_EQ(exporter.nextResponse(), success("next"));
        exporter.send(R"({"id":"q","command":"quit"})");
        EXPECT_EQ(exporter.nextResponse(), success("q"));
        EXPECT_EQ(exporter.waitForExit(10s), 0);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"in.wav"});
    }
}

// Running out of memory deep inside a request (the session being built, a line being made, the wait
// for the movie's end being set up) fails that request alone, or leaves out the progress line, and
// leaves the exporter as it was before the request: no encode left running or starting, no answer
// that never comes, no id still taken, no partial file; quit still answers and the exit is 0.
TEST(ExporterHostCasesTest, RunningOutOfMemoryInsideARequestLeavesNothingStuck) {
    testsupport::TempDir inputs;
    const fs::path tone = testsupport::makeTone(inputs.file("tone.wav"), 0.5);
    const std::string outOfMemory = "There is not enough memory for this request.";
    using Conversation = std::function<void(ExporterProcess&, const fs::path& dir)>;
    // The start fails, and the next one is not refused as busy: it runs out of memory again.
    const Conversation startsFail = [&](ExporterProcess& exporter, const fs::path& dir) {
        exporter.send(encodeStartJson("s1", dir / "movie.mov").dump());
        EXPECT_EQ(exporter.nextResponse(), failure("s1", outOfMemory));
        EXPECT_FALSE(hasPartialFile(dir)) << "the encode runs on";
        exporter.send(encodeStartJson("s2", dir / "movie.mov").dump());
        EXPECT_EQ(exporter.nextResponse(), failure("s2", outOfMemory));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":3})");
        EXPECT_EQ(exporter.nextResponse(), failure("f", "No encode is running."));
    };
    const auto encodeThree = [](ExporterProcess& exporter, const fs::path& movie) {
        exporter.send(encodeStartJson("s", movie).dump());
        ASSERT_EQ(exporter.nextResponse(), success("s"));
        exporter.writeFrames(framesOf(3));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":3})");
    };
    struct Case {
        std::string point;
        Conversation converse;
        std::vector<std::string> left;  // in the test's folder
    };
    const Case cases[] = {
        {"encode.start:session", startsFail, {}},
        {"encode.start:answer", startsFail, {}},
        {"encode.start:progress",
         [&](ExporterProcess& exporter, const fs::path& dir) {
             encodeThree(exporter, dir / "movie.mov");
             std::vector<std::string> events;
             const auto answer = nlohmann::json::parse(exporter.nextResponse(&events).value_or("{}"));
             ASSERT_EQ(answer.value("ok", false), true) << answer;
             EXPECT_EQ(answer["result"]["frames"], 3) << answer;
             EXPECT_EQ(events, std::vector<std::string>{});
         },
         {"movie.mov"}},
        // The finish fails with the encode as it was, waiting for its count: a cancel ends it, and
        // the next encode starts.
        {"encode.finish:callback",
         [&](ExporterProcess& exporter, const fs::path& dir) {
             encodeThree(exporter, dir / "movie.mov");
             EXPECT_EQ(exporter.nextResponse(), failure("f", outOfMemory));
             exporter.send(R"({"id":"c","command":"encode.cancel"})");
             EXPECT_EQ(exporter.nextResponse(), success("c"));
             EXPECT_EQ(namesIn(dir), std::vector<std::string>{}) << "the movie was finished after all";
             exporter.send(encodeStartJson("s2", dir / "other.mov").dump());
             EXPECT_EQ(exporter.nextResponse(), success("s2"));
         },
         {}},
        // The movie is done, only its answer could not be made: the failure still comes, and the
        // next encode starts.
        {"encode.finish:answer",
         [&](ExporterProcess& exporter, const fs::path& dir) {
             encodeThree(exporter, dir / "movie.mov");
             EXPECT_EQ(exporter.nextResponse(), failure("f", outOfMemory));
             exporter.send(encodeStartJson("s2", dir / "other.mov").dump());
             EXPECT_EQ(exporter.nextResponse(), success("s2"));
         },
         {"movie.mov"}},
        // No progress line, the answer all the same, and the id free again after it.
        {"audio.process:progress",
         [&](ExporterProcess& exporter, const fs::path& dir) {
             const std::string taken = "An audio.process request with id a is already running.";
             for (int round = 0; round < 2; ++round) {
                 std::vector<std::string> events;
                 nlohmann::json answer;
                 // The id is let go just after the answer: a request sent in between finds it taken.
                 for (int tries = 0; tries < 100; ++tries) {
                     exporter.send(audioProcess("a", tone, dir / "out.wav"));
                     answer = nlohmann::json::parse(exporter.nextResponse(&events).value_or("{}"));
                     if (round == 0 || answer.value("error", "") != taken) break;
                     std::this_thread::sleep_for(100ms);
                 }
                 EXPECT_EQ(answer.value("ok", false), true) << answer;
                 EXPECT_EQ(events, std::vector<std::string>{});
             }
         },
         {"out.wav"}},
        // On the main thread, where the effects' graph is built: each request is answered, and the
        // main loop goes on serving (what it threw there once ended the exporter with 71 after
        // ready, and the request was never answered).
        {"audio.process:graph",
         [&](ExporterProcess& exporter, const fs::path& dir) {
             for (const std::string id : {"a1", "a2"}) {
                 exporter.send(audioProcess(id, tone, dir / "out.wav"));
                 EXPECT_EQ(exporter.nextResponse(), failure(id, outOfMemory));
             }
             exporter.send(R"({"id":"l","command":"effects.list"})");
             const auto listed = exporter.nextResponse();
             ASSERT_TRUE(listed);
             EXPECT_EQ(nlohmann::json::parse(*listed)["ok"], true) << *listed;
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        testsupport::TempDir dir;
        ExporterProcess exporter({.environment = {{"KIV_TEST_OUT_OF_MEMORY", c.point}}});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        c.converse(exporter, dir.path());
        exporter.send(R"({"id":"q","command":"quit"})");
        EXPECT_EQ(exporter.nextResponse(), success("q"));
        EXPECT_EQ(exporter.waitForExit(10s), 0);
        EXPECT_EQ(exporter.remainingOutput(), "");
        EXPECT_EQ(namesIn(dir.path()), c.left);
    }
}

// The address space the program holds now, in bytes.
uint64_t addressSpaceOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// An encode.start whose encoder does not fit in what is left of the exporter's address space
// (3840x2160 H.264 with 300 MB left: libx264 takes about 0.4 GB for it on 2 cores, 1.4 GB on 8)
// fails for want of memory before the encoder opens, and leaves the exporter as it was: a small
// encode starts and finishes, audio.process works, and quit ends it with 0. (An encoder that failed
// inside its open once kept its threads and what they took, so that all of these failed too.) The
// limit is set once the program runs, as the sanitizers' runtime reserves more than any limit as it
// starts.
TEST(ExporterHostCasesTest, AnEncodeTooLargeForTheMemoryLeftLeavesTheExporterWhole) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    // The software encoder: a hardware one would take little of the process's own memory.
    ExporterProcess exporter({.environment = {{"KIV_TEST_NO_HARDWARE_ENCODER", "1"}}});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    const uint64_t held = addressSpaceOf(exporter.pid());
    ASSERT_GT(held, 0u);
    const rlimit limit{held + (uint64_t{300} << 20), held + (uint64_t{300} << 20)};
    ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

    // HEVC's encoder fails inside itself (SIGSEGV) where it gets only part of its room.
    for (const std::string codec : {"h264", "hevc"}) {
        auto large = encodeStartJson("large", dir.file("large.mp4"), "mp4");
        large["video"]["codec"] = codec;
        large["video"]["width"] = codec == "h264" ? 3840 : 1920;
        large["video"]["height"] = codec == "h264" ? 2160 : 1080;
        exporter.send(large.dump());
        EXPECT_EQ(exporter.nextResponse(), failure("large", "There is not enough memory for this request."))
            << codec;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"tone.wav"});
    }
    encodeFiveFrames(exporter, dir.file("small.mov"));
    exporter.send(audioProcess("a", tone, dir.file("out.wav")));
    const auto processed = exporter.nextResponse();
    ASSERT_TRUE(processed);
    EXPECT_EQ(nlohmann::json::parse(*processed)["ok"], true) << *processed;
    exporter.send(R"({"id":"q","command":"quit"})");
    EXPECT_EQ(exporter.nextResponse(), success("q"));
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.wav", "small.mov", "tone.wav"}));
}

// The threads of the program named as an encoder's workers (libavcodec's and the libraries' it
// drives, named as the encoder opens).
size_t encoderWorkersOf(pid_t pid) {
    size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "kiv-encode-work") ++count;
    }
    return count;
}

// Sets the program's address-space limit to `room` bytes over what it holds now (none for 0), or,
// with `room` RLIM_INFINITY, takes it away; the hard limit stays.
void limitAddressSpace(ExporterProcess& exporter, uint64_t room) {
    if (room == 0) return;
    rlimit limit{};
    ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, nullptr, &limit), 0) << std::strerror(errno);
    const uint64_t held = addressSpaceOf(exporter.pid());
    ASSERT_GT(held, 0u);
    limit.rlim_cur = room == RLIM_INFINITY ? limit.rlim_max : held + room;
    ASSERT_EQ(::prlimit(exporter.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
}

// On one allowed processor the HEVC encoder makes one worker and one frame thread, not a pool for
// every processor of the machine (9 threads on 8, which ended the exporter by SIGABRT or SIGSEGV
// under a limit its room had been counted for); under limits of 700 and 900 MiB over what the
// exporter holds, its start and finish are served or refused for want of memory, never the end of
// the exporter.
TEST(ExporterHostCasesTest, AnHevcEncodeOnOneProcessorMakesThreadsForThatProcessor) {
    const std::vector<int> allowed = testsupport::allowedProcessors();
    ASSERT_FALSE(allowed.empty());
    const std::string noMemory = "There is not enough memory for this request.";
    for (const uint64_t roomMiB : {0, 700, 900}) {
        SCOPED_TRACE(std::to_string(roomMiB) + " MiB");
        testsupport::TempDir dir;
        ExporterProcess exporter({.environment = {{"KIV_TEST_NO_HARDWARE_ENCODER", "1"}},
                                  .launcher = {"taskset", "-c", std::to_string(allowed.front())}});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        limitAddressSpace(exporter, roomMiB << 20);
        auto start = encodeStartJson("s", dir.file("out.mp4"), "mp4");
        start["video"]["codec"] = "hevc";
        start["video"]["height"] = 64;
        exporter.send(start.dump());
        const auto started = exporter.nextResponse();
        if (roomMiB == 0 || started != failure("s", noMemory)) {
            ASSERT_EQ(started, success("s"));
            EXPECT_LE(encoderWorkersOf(exporter.pid()), 2u);
            exporter.writeFrames(std::string(size_t(64) * 64 * 4 * 5, '\x40'));
            exporter.send(R"({"id":"f","command":"encode.finish","frames":5})");
            const auto finished = exporter.nextResponse(nullptr, 60s);
            ASSERT_TRUE(finished);
            const auto answer = nlohmann::json::parse(*finished);
            if (roomMiB == 0 || answer["ok"] == true) {
                EXPECT_EQ(answer["ok"], true) << *finished;
            } else {
                EXPECT_EQ(*finished, failure("f", noMemory));
            }
        }
        exporter.send(R"({"id":"q","command":"quit"})");
        EXPECT_EQ(exporter.nextResponse(), success("q"));
        EXPECT_EQ(exporter.waitForExit(20s), 0);
        EXPECT_EQ(exporter.endingSignal(), 0);
        const std::string errors = exporter.errorText();
        EXPECT_EQ(errors.find("bad_alloc"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("terminate"), std::string::npos) << errors;
    }
}

// The installed effects' descriptions are read only where the address space has room for them
// (lilv and its parser end the process by SIGSEGV on an allocation that fails): with a little room
// left, after an audio.process that may have been refused for it, effects.list is answered with the
// memory text, three times in a row, and served once the room is back.
TEST(ExporterHostCasesTest, EffectsListedOnlyWithRoomForTheirDescriptions) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    for (const uint64_t roomMiB : {4, 12, 20}) {
        SCOPED_TRACE(std::to_string(roomMiB) + " MiB");
        ExporterProcess exporter;
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        limitAddressSpace(exporter, roomMiB << 20);
        exporter.send(audioProcess("a", tone, dir.file("out.wav")));
        ASSERT_TRUE(exporter.nextResponse(nullptr, 60s));
        // The memory text, or where the line itself cannot be read without memory, the same text
        // after the command's name.
        for (const std::string id : {"l1", "l2", "l3"}) {
            exporter.send(R"({"id":")" + id + R"(","command":"effects.list"})");
            const auto refused = exporter.nextResponse(nullptr, 60s);
            ASSERT_TRUE(refused);
            const auto answer = nlohmann::json::parse(*refused);
            EXPECT_EQ(answer["id"], id);
            EXPECT_EQ(answer["ok"], false) << *refused;
            EXPECT_TRUE(answer["error"] == "There is not enough memory for this request." ||
                        answer["error"] == "effects.list: There is not enough memory for this request.")
                << *refused;
        }
        limitAddressSpace(exporter, RLIM_INFINITY);
        exporter.send(R"({"id":"l","command":"effects.list"})");
        const auto listed = exporter.nextResponse(nullptr, 60s);
        ASSERT_TRUE(listed);
        EXPECT_EQ(nlohmann::json::parse(*listed)["ok"], true) << *listed;
        exporter.send(R"({"id":"q","command":"quit"})");
        EXPECT_EQ(exporter.nextResponse(), success("q"));
        EXPECT_EQ(exporter.waitForExit(20s), 0);
        EXPECT_EQ(exporter.endingSignal(), 0);
        fs::remove(dir.file("out.wav"));
    }
}

// The shutdown runs on a thread of its own; where the system has no room for one, the thread that
// asked for it shuts down itself: after quit (with the input still open) and at the end of input
// alike, the exporter ends with 0 (it once ended in std::terminate, or never).
TEST(ExporterHostCasesTest, TheEndNeedsNoThreadOfItsOwn) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "end of input");
        ExporterProcess exporter({.environment = testsupport::withoutThreadsFrom("kiv.stdin")});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        // A job needs a thread too: it fails without one, and the exporter goes on.
        exporter.send(audioProcess("a", tone, dir.file("out.wav")));
        EXPECT_EQ(exporter.nextResponse(), failure("a", "There is not enough memory for this request."));
        if (quit) {
            exporter.send(R"({"id":"q","command":"quit"})");
            EXPECT_EQ(exporter.nextResponse(), success("q"));
        } else {
            exporter.closeInput();
        }
        EXPECT_EQ(exporter.waitForExit(20s), 0);
        EXPECT_EQ(exporter.endingSignal(), 0);
        EXPECT_EQ(exporter.remainingOutput(), "");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"tone.wav"});
    }
}

// The Nth thread the exporter starts refused, for every N up to 10 (start-up, the reader, the signal
// watcher, an audio job and its work, the encode's pump, the HEVC encoder's own threads): the
// exporter either says in one line that it could not start and exits 71, or answers every request
// once and ends within 10 s of the end of its input, never by a signal. (It once ended by SIGABRT at
// start-up and in audio.process, and an HEVC encoder whose worker never started kept it from ending.)
TEST(ExporterHostCasesTest, ARefusedThreadEndsNoRequestUnansweredAndTheExporterNeverBySignal) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    for (int number = 1; number <= 10; ++number) {
        SCOPED_TRACE("thread " + std::to_string(number) + " refused");
        ExporterProcess exporter({.environment = testsupport::withoutThreadNumber(number)});
        const auto first = exporter.nextLine();
        if (first != kReadyLine) {
            EXPECT_FALSE(first) << *first;
            EXPECT_EQ(exporter.waitForExit(10s), 71);
            EXPECT_EQ(exporter.endingSignal(), 0);
            const auto lines = exporter.logLines();
            EXPECT_EQ(lines.size(), 1u);
            for (const auto& line : lines)
                EXPECT_EQ(line.rfind("[kiv-native-exporter] could not start: ", 0), 0u) << line;
            continue;
        }
        std::map<std::string, int> answers;
        const auto take = [&](const std::optional<std::string>& line) {
            if (!line) return std::string();
            const auto reply = nlohmann::json::parse(*line);
            ++answers[reply["id"].get<std::string>()];
            return reply.dump();
        };
        exporter.send(audioProcess("a", tone, dir.file("out.wav")));
        take(exporter.nextResponse());
        auto start = encodeStartJson("s", dir.file("movie.mp4"), "mp4");
        start["video"]["codec"] = "hevc";
        start["video"]["height"] = 64;
        exporter.send(start.dump());
        // One frame: it fits in the pipe whether or not an encode reads it.
        if (take(exporter.nextResponse()).find("\"ok\":true") != std::string::npos)
            exporter.writeFrames(std::string(size_t(64) * 64 * 4, '\x40'));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":1})");
        exporter.closeInput();
        const auto closed = std::chrono::steady_clock::now();
        while (const auto line = exporter.nextResponse(nullptr, 15s)) take(line);
        EXPECT_EQ(exporter.waitForExit(15s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
        EXPECT_EQ(exporter.endingSignal(), 0);
        EXPECT_EQ(answers, (std::map<std::string, int>{{"a", 1}, {"f", 1}, {"s", 1}}));
        for (const auto& name : namesIn(dir.path())) EXPECT_NE(name.front(), '.') << name;
    }
}

// The pictures of a movie in its file, as ffprobe counts them decoding it.
std::string picturesIn(const fs::path& movie) {
    const testsupport::ProgramRun counted =
        testsupport::runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
    return counted.out + counted.err;
}

// The replies to come until the exporter's output ends, by id.
std::map<std::string, nlohmann::json> repliesUntilTheEnd(ExporterProcess& exporter) {
    std::map<std::string, nlohmann::json> replies;
    while (const auto line = exporter.nextResponse(nullptr, 120s)) {
        const auto reply = nlohmann::json::parse(*line);
        replies[reply.value("id", *line)] = reply;
    }
    return replies;
}

// A quit, or the end of input, that comes while a movie with every picture is being written out onto
// a slow disk (each write 40 ms: the encoder's last pictures, then the whole file again as its index
// moves to the front) lets the writing end: the movie is kept with every picture and encode.finish
// answered with its result. (The shutdown once gave it 3 s, then removed it and answered cancelled.)
TEST(ExporterHostCasesTest, AMovieBeingWrittenOutWhenTheEndComesIsKeptOnASlowDisk) {
    constexpr int kWidth = 640, kHeight = 360, kPictures = 90;
    // Noise, so that each picture takes its share of the 20 Mb/s.
    std::string pictures(size_t(kWidth) * kHeight * 4 * 2, '\0');
    uint32_t state = 12345;
    for (char& byte : pictures) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    const std::string_view picture(pictures.data(), pictures.size() / 2);
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit" : "end of input");
        testsupport::TempDir dir;
        auto environment = testsupport::slowingWrites(40);
        environment.emplace_back("KIV_TEST_NO_HARDWARE_ENCODER", "1");
        ExporterProcess exporter({.environment = environment});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        auto start = encodeStartJson("s", dir.file("movie.mp4"), "mp4");
        start["video"]["width"] = kWidth;
        start["video"]["height"] = kHeight;
        start["video"]["bitrate"] = 20000000;
        exporter.send(start.dump());
        ASSERT_EQ(exporter.nextResponse(), success("s"));
        for (int i = 0; i < kPictures; ++i)
            exporter.writeFrames(
                std::string_view(pictures).substr(size_t(i % 2) * picture.size(), picture.size()));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":90})");
        const std::string last = R"({"event":"encodeProgress","frames":90,"id":"s"})";
        for (auto line = exporter.nextLine(120s); line != last; line = exporter.nextLine(120s))
            ASSERT_TRUE(line && line->find("\"event\"") != std::string::npos) << line.value_or("no line");
        std::this_thread::sleep_for(500ms);
        if (quit) {
            exporter.send(R"({"id":"q","command":"quit"})");
        } else {
            exporter.closeInput();
        }
        auto replies = repliesUntilTheEnd(exporter);
        EXPECT_EQ(exporter.waitForExit(60s), 0);
        EXPECT_EQ(replies["f"]["ok"], true) << replies["f"].dump();
        EXPECT_EQ(replies["f"]["result"]["frames"], kPictures) << replies["f"].dump();
        if (quit) {
            EXPECT_EQ(replies["q"].dump(), success("q"));
        }
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"movie.mp4"});
        EXPECT_EQ(picturesIn(dir.file("movie.mp4")), "90\n");
    }
}

// An HEVC encoder one of whose threads the system refuses (the Nth of the process) either opens
// and works, or waits for that thread for ever, in its open or on its pictures: every request is
// answered all the same before any quit (such a start or finish fails for want of memory), nothing
// hidden is left, the host's 60 pictures are all taken, and an H.264 encode then works in the same
// process. (Such an encode.finish was once answered only at the quit, a start never, a new start
// found the exporter busy, and a host writing its pictures blocked for good.)
TEST(ExporterHostCasesTest, AnHevcEncoderWithoutOneOfItsThreadsIsAnsweredAndTheExporterGoesOn) {
    const std::string memory = "There is not enough memory for this request.";
    for (const int number : {4, 6, 8, 10, 12, 14}) {
        SCOPED_TRACE("thread " + std::to_string(number) + " refused");
        testsupport::TempDir dir;
        auto environment = testsupport::withoutThreadNumber(number);
        environment.emplace_back("KIV_TEST_NO_HARDWARE_ENCODER", "1");
        ExporterProcess exporter({.environment = environment});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        auto start = encodeStartJson("s", dir.file("movie.mp4"), "mp4");
        start["video"]["codec"] = "hevc";
        start["video"]["width"] = 1920;
        start["video"]["height"] = 1080;
        exporter.send(start.dump());
        const auto started = exporter.nextResponse(nullptr, 60s);
        ASSERT_TRUE(started) << "encode.start was not answered";
        if (*started == success("s")) {
            // Every picture before encode.finish, as hosts write them: a given-up encode still takes
            // them, so the host never blocks on a full pipe (it once did, for good).
            const std::string picture(size_t(1920) * 1080 * 4, '\x40');
            auto written = std::async(std::launch::async, [&] {
                for (int i = 0; i < 60; ++i) exporter.writeFrames(picture);
            });
            if (written.wait_for(120s) != std::future_status::ready) {
                exporter.signal(SIGKILL);  // so that the writing ends
                FAIL() << "the host blocked on the pipe";
            }
            exporter.send(R"({"id":"f","command":"encode.finish","frames":60})");
            const auto finished = exporter.nextResponse(nullptr, 60s);
            ASSERT_TRUE(finished) << "encode.finish was not answered";
            const auto reply = nlohmann::json::parse(*finished);
            if (reply["ok"] != true) {
                EXPECT_EQ(*finished, failure("f", memory));
            }
        } else {
            EXPECT_EQ(*started, failure("s", memory));
        }
        for (const auto& name : namesIn(dir.path())) EXPECT_NE(name.front(), '.') << name;
        // With fewer processors the HEVC encoder makes fewer threads, and the refused one may be the
        // H.264 encode's own: that start is refused for want of memory, once.
        exporter.send(encodeStartJson("h", dir.file("small.mov")).dump());
        if (const auto first = exporter.nextResponse(); first != success("h")) {
            EXPECT_EQ(first, failure("h", memory));
            for (const auto& name : namesIn(dir.path())) EXPECT_NE(name.front(), '.') << name;
            exporter.send(encodeStartJson("h", dir.file("small.mov")).dump());
            ASSERT_EQ(exporter.nextResponse(), success("h"));
        }
        exporter.writeFrames(framesOf(5));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":5})");
        const auto small = exporter.nextResponse();
        ASSERT_TRUE(small);
        EXPECT_EQ(nlohmann::json::parse(*small)["ok"], true) << *small;
        exporter.send(R"({"id":"q","command":"quit"})");
        EXPECT_EQ(exporter.nextResponse(), success("q"));
        EXPECT_EQ(exporter.waitForExit(20s), 0);
        EXPECT_EQ(exporter.endingSignal(), 0);
        for (const auto& name : namesIn(dir.path())) EXPECT_NE(name.front(), '.') << name;
        EXPECT_TRUE(fs::exists(dir.file("small.mov")));
    }
}

// An encoder that cannot start one of its threads fails its start with the memory text, as any start
// refused for want of memory does, not with the library's own words for it (x264's "Generic error in
// an external library", prores_ks's "Resource temporarily unavailable"); the exporter goes on.
TEST(ExporterHostCasesTest, AnEncoderRefusedAThreadIsAnsweredWithTheMemoryText) {
    testsupport::TempDir dir;
    for (const std::string codec : {"h264", "prores422"}) {
        for (const int number : {4, 8}) {
            SCOPED_TRACE(codec + ", thread " + std::to_string(number) + " refused");
            ExporterProcess exporter({.environment = testsupport::withoutThreadNumber(number)});
            ASSERT_EQ(exporter.nextLine(), kReadyLine);
            auto start = encodeStartJson("s", dir.file("movie.mov"));
            start["video"]["codec"] = codec;
            start["video"]["width"] = 1280;
            start["video"]["height"] = 720;
            exporter.send(start.dump());
            EXPECT_EQ(exporter.nextResponse(), failure("s", "There is not enough memory for this request."));
            exporter.send(R"({"id":"q","command":"quit"})");
            EXPECT_EQ(exporter.nextResponse(), success("q"));
            EXPECT_EQ(exporter.waitForExit(10s), 0);
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
        }
    }
}

// A FIFO would hold the decoder's open until a writer appears; it is refused at once instead.
TEST(ExporterHostCasesTest, AnInputThatIsNoRegularFileIsRefusedWithoutWaiting) {
    testsupport::TempDir dir;
    const fs::path fifo = dir.file("sound.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refusal =
        "Could not read the audio in " + fifo.string() + ": it is not a regular file.";
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    exporter.send(audioProcess("a", fifo, dir.file("out.wav")));
    auto answer = exporter.nextResponse(nullptr, 3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], false);
    EXPECT_NE(answer->find(refusal), std::string::npos) << *answer;
    exporter.send(R"({"id":"c","command":"audio.cancel","target":"a"})");
    EXPECT_EQ(exporter.nextResponse(nullptr, 3s), success("c"));

    auto start = encodeStartJson("s", dir.file("movie.mov"));
    start["audio"] = {{"input", fifo.string()}, {"codec", "pcm"}};
    exporter.send(start.dump());
    answer = exporter.nextResponse(nullptr, 3s);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(refusal), std::string::npos) << *answer;
    exporter.send(R"({"id":"x","command":"encode.cancel"})");
    EXPECT_EQ(exporter.nextResponse(nullptr, 5s), success("x"));
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sound.wav"});
}

// An output that is not a regular file (here a FIFO), or whose name is longer than its folder takes
// (this disk counts bytes: 100 CJK characters are 300), is refused before any work (the sound job's
// input would take hours, the encode gets no frame) and what is there is left as it is: the finished
// file is never renamed over it.
TEST(ExporterHostCasesTest, AnOutputThatCannotBeWrittenIsRefusedBeforeAnyWorkAndLeftAsItIs) {
    testsupport::TempDir dir;
    const fs::path longInput = audiofixtures::makeLongSilentWav(dir.file("long.wav"));
    const fs::path sound = dir.file("out.wav");
    const fs::path movie = dir.file("movie.mov");
    for (const fs::path& fifo : {sound, movie}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        fs::path sound, movie;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {sound, movie, "is not a regular file."},
        {dir.file(std::string(252, 's') + ".wav"), dir.file(std::string(300, 'm') + ".mov"),
         "has a name longer than its folder allows (255 bytes)."},
        {dir.file(testsupport::cjkName(100) + ".wav"), dir.file(testsupport::cjkName(100) + ".mov"),
         "has a name longer than its folder allows (255 bytes)."},
    };
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.refusal);
        const auto refusal = [&](const fs::path& path) {
            return "The output file \"" + path.string() + "\" " + c.refusal;
        };
        const std::string job = "a" + std::to_string(i), start = "s" + std::to_string(i);
        exporter.send(audioProcess(job, longInput, c.sound));
        EXPECT_EQ(exporter.nextResponse(nullptr, 10s), failure(job, refusal(c.sound)));
        exporter.send(encodeStartJson(start, c.movie).dump());
        EXPECT_EQ(exporter.nextResponse(nullptr, 10s), failure(start, refusal(c.movie)));
    }
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    for (const fs::path& fifo : {sound, movie}) EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << fifo;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"long.wav", "movie.mov", "out.wav"}));
}

// SIGTERM, SIGINT and SIGHUP take quit's way out: running work is cancelled and its hidden partial
// file removed, then the process ends by the signal.
TEST(ExporterHostCasesTest, EndingSignalsCleanUpLikeQuit) {
    testsupport::TempDir inputs;
    const fs::path longInput = audiofixtures::makeLongSilentWav(inputs.file("long.wav"));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool encode : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (encode ? ", encode" : ", audio job"));
            testsupport::TempDir dir;
            ExporterProcess exporter;
            ASSERT_EQ(exporter.nextLine(), kReadyLine);
            if (encode) {
                exporter.send(encodeStartJson("s", dir.file("movie.mov")).dump());
                ASSERT_EQ(exporter.nextResponse(), success("s"));
                exporter.writeFrames(framesOf(3));
            } else {
                exporter.send(audioProcess("a", longInput, dir.file("out.wav")));
            }
            ASSERT_TRUE(waitFor([&] { return hasPartialFile(dir.path()); }, 20s)) << "no work began";
            exporter.signal(signal);
            exporter.waitForExit(10s);
            EXPECT_EQ(exporter.endingSignal(), signal);
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
        }
    }
}

// The sound of a file, decoded by ffmpeg: interleaved float samples.
std::vector<float> decodedSound(const fs::path& path, int channels) {
    const fs::path raw = path.string() + ".f32";
    runFfmpeg({"-i", path.string(), "-map", "0:a:0", "-f", "f32le", "-ac", std::to_string(channels)}, raw);
    const auto bytes = testsupport::readFileBytes(raw);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// The peak level of each channel, from the RMS of the middle half (away from the tone's abrupt
// start and end, where AAC rings).
std::vector<double> peaks(const std::vector<float>& samples, int channels) {
    std::vector<double> sum(size_t(channels), 0.0);
    const size_t frames = samples.size() / size_t(channels);
    for (size_t f = frames / 4; f < frames * 3 / 4; ++f) {
        for (int c = 0; c < channels; ++c)
            sum[c] += double(samples[f * channels + c]) * samples[f * channels + c];
    }
    std::vector<double> peak(size_t(channels), 0.0);
    for (int c = 0; c < channels; ++c)
        peak[c] = std::sqrt(sum[c] / double(std::max<size_t>(frames / 2, 1))) * M_SQRT2;
    return peak;
}

// Channels are remixed by speaker position, the same way on both paths: a 5.1 centre goes to both
// ears, the LFE is left out, and quad's rear pair joins the front pair.
TEST(ExporterHostCasesTest, DownmixGoesBySpeakerPositionOnBothPaths) {
    struct Case {
        const char* name;
        const char* layout;
        int channels;
        int toneIn;  // the one channel holding the tone
        double left, right;
    };
    const double centre = 0.5 * M_SQRT1_2;
    const Case cases[] = {
        {"centre", "5.1", 6, 2, centre, centre},
        {"lfe", "5.1", 6, 3, 0.0, 0.0},
        {"front left", "5.1", 6, 0, 0.5, 0.0},
        {"quad rear right", "quad", 4, 3, 0.0, 0.5 * M_SQRT1_2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::string expressions;
        for (int i = 0; i < c.channels; ++i)
            expressions += std::string(i ? "|" : "") + (i == c.toneIn ? "0.5*sin(2*PI*1000*t)" : "0");
        const fs::path input =
            runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expressions + ":s=48000:d=0.5:c=" + c.layout,
                       "-c:a", "pcm_f32le"},
                      dir.file("input.wav"));
        ExporterProcess exporter;
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        exporter.send(audioProcess("a", input, dir.file("processed.wav"), 2));
        auto answer = exporter.nextResponse();
        ASSERT_TRUE(answer);
        ASSERT_EQ(nlohmann::json::parse(*answer)["ok"], true) << *answer;

        auto start = encodeStartJson("s", dir.file("movie.mov"));
        start["audio"] = {{"input", input.string()}, {"codec", "aac"}};
        exporter.send(start.dump());
        ASSERT_EQ(exporter.nextResponse(), success("s"));
        exporter.writeFrames(framesOf(15));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":15})");
        answer = exporter.nextResponse();
        ASSERT_TRUE(answer);
        ASSERT_EQ(nlohmann::json::parse(*answer)["ok"], true) << *answer;
        exporter.closeInput();
        exporter.waitForExit(10s);

        const auto processed = peaks(decodedSound(dir.file("processed.wav"), 2), 2);
        const auto encoded = peaks(decodedSound(dir.file("movie.mov"), 2), 2);
        EXPECT_NEAR(processed[0], c.left, 0.01);
        EXPECT_NEAR(processed[1], c.right, 0.01);
        // The encode's sound is AAC: its levels come within a few percent.
        EXPECT_NEAR(encoded[0], processed[0], 0.02);
        EXPECT_NEAR(encoded[1], processed[1], 0.02);
    }
}

// A WAV whose data ends before its header says is read as far as it goes, with one note.
TEST(ExporterHostCasesTest, ACutShortWavIsReadAsFarAsItGoes) {
    testsupport::TempDir dir;
    const fs::path input =
        runFfmpeg({"-f", "lavfi", "-i", audiofixtures::toneSource(0.5, 440, 1.0), "-c:a", "pcm_s16le"},
                  dir.file("cut.wav"));
    audiofixtures::truncateToHalf(input, "data", 2);
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(audioProcess("a", input, dir.file("rescued.wav")));
    auto answer = exporter.nextResponse();
    ASSERT_TRUE(answer);
    const auto result = nlohmann::json::parse(*answer);
    ASSERT_EQ(result["ok"], true) << *answer;
    EXPECT_NEAR(result["result"]["durationSeconds"].get<double>(), 0.5, 0.01);

    auto start = encodeStartJson("s", dir.file("movie.mov"));
    start["audio"] = {{"input", input.string()}, {"codec", "pcm"}};
    exporter.send(start.dump());
    ASSERT_EQ(exporter.nextResponse(), success("s"));
    exporter.writeFrames(framesOf(30));
    exporter.send(R"({"id":"f","command":"encode.finish","frames":30})");
    answer = exporter.nextResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], true) << *answer;
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    size_t notes = 0;
    for (const auto& line : exporter.logLines()) {
        if (line.find("frames before the length its file declares") != std::string::npos) ++notes;
    }
    EXPECT_EQ(notes, 2u);
}

// Six PCM channels are the source's channels in order, not 5.1.
TEST(ExporterHostCasesTest, MultichannelPcmIsTaggedDiscreteInOrder) {
    testsupport::TempDir dir;
    const fs::path input =
        runFfmpeg({"-f", "lavfi", "-i", audiofixtures::toneSource(0.5, 440, 0.5, 6), "-c:a", "pcm_s16le"},
                  dir.file("six.wav"));
    const fs::path movie = dir.file("movie.mov");
    ExporterProcess exporter;
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    auto start = encodeStartJson("s", movie);
    start["audio"] = {{"input", input.string()}, {"codec", "pcm"}};
    exporter.send(start.dump());
    ASSERT_EQ(exporter.nextResponse(), success("s"));
    exporter.writeFrames(framesOf(15));
    exporter.send(R"({"id":"f","command":"encode.finish","frames":15})");
    auto answer = exporter.nextResponse();
    ASSERT_TRUE(answer);
    ASSERT_EQ(nlohmann::json::parse(*answer)["ok"], true) << *answer;
    exporter.closeInput();
    exporter.waitForExit(10s);

    const auto bytes = testsupport::readFileBytes(movie);
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("chan");
    ASSERT_NE(at, std::string::npos);
    ASSERT_GE(at, 4u);
    EXPECT_EQ(testsupport::getU32(bytes, at - 4), 24u);
    EXPECT_EQ(testsupport::getU32(bytes, at + 8), 0x00930006u);  // discrete in order, 6 channels
    EXPECT_EQ(testsupport::getU32(bytes, at + 12), 0u);
    EXPECT_EQ(decodedSound(movie, 6).size() % 6, 0u);  // the movie still plays
}

// Whichever the container, a finished movie whose folder went away gets the same answer.
TEST(ExporterHostCasesTest, AVanishedOutputFolderGetsOneAnswerForEveryContainer) {
    for (const std::string container : {"mov", "mp4"}) {
        SCOPED_TRACE(container);
        testsupport::TempDir dir;
        const fs::path folder = dir.file("out");
        fs::create_directory(folder);
        const fs::path movie = folder / ("movie." + container);
        ExporterProcess exporter;
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        exporter.send(encodeStartJson("s", movie, container).dump());
        ASSERT_EQ(exporter.nextResponse(), success("s"));
        exporter.writeFrames(framesOf(5));
        ASSERT_TRUE(waitFor([&] { return hasPartialFile(folder); }, 10s));
        fs::rename(folder, dir.file("moved"));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":5})");
        EXPECT_EQ(exporter.nextResponse(),
                  failure("f", "Writing the movie failed: Could not move the finished file to " +
                                   movie.string() + ": No such file or directory"));
        exporter.closeInput();
        exporter.waitForExit(10s);
    }
}

// On a file system without renameat2's flags and hard links (network shares and cloud folders
// mounted through FUSE) a finished movie and a processed sound take their names, new or over a
// regular file, and what is not a regular file is still refused before any work and left as it is.
TEST(ExporterHostCasesTest, OutputsReachAFileSystemWithoutRenameFlagsOrLinks) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    std::ofstream(dir.file("old.wav")) << "an earlier export";
    ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    fs::create_symlink(tone, dir.file("link.mov"));
    ExporterProcess exporter({.environment = testsupport::withoutRenameFlagsOrLinks()});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    for (const std::string name : {"new.wav", "old.wav"}) {
        exporter.send(audioProcess(name, tone, dir.file(name)));
        const auto answer = exporter.nextResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(nlohmann::json::parse(*answer)["ok"], true) << *answer;
    }
    encodeFiveFrames(exporter, dir.file("movie.mov"));
    EXPECT_EQ(testsupport::videoFramesIn(dir.file("movie.mov")), 5);

    exporter.send(audioProcess("p", tone, dir.file("fifo.wav")));
    EXPECT_EQ(exporter.nextResponse(), failure("p", "The output file \"" + dir.file("fifo.wav").string() +
                                                        "\" is not a regular file."));
    exporter.send(encodeStartJson("l", dir.file("link.mov")).dump());
    EXPECT_EQ(exporter.nextResponse(), failure("l", "The output file \"" + dir.file("link.mov").string() +
                                                        "\" is a symbolic link, not a regular file."));
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.file("fifo.wav"))));
    EXPECT_EQ(fs::read_symlink(dir.file("link.mov")), tone);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"fifo.wav", "link.mov", "movie.mov", "new.wav",
                                                             "old.wav", "tone.wav"}));
    for (const std::string name : {"new.wav", "old.wav"})
        EXPECT_NEAR(decodedSound(dir.file(name), 2).size() / 2.0, 0.2 * 48000, 1) << name;
}

// Another process watching the output's folder (a user sharing it, anything with inotify) puts a
// symbolic link to a file of its choice at the hidden file's name the moment that name is given up.
// The exporter never writes through such a link: the file it points to stays as it was, each request
// is answered, and the outputs are the movies and the sound, not links.
TEST(ExporterHostCasesTest, ALinkPutAtTheHiddenFilesNameIsNeverWrittenThrough) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    const fs::path victim = dir.file("victim.txt"), folder = dir.file("out");
    std::ofstream(victim) << "another user's file";
    fs::create_directory(folder);
    ExporterProcess exporter({.environment = testsupport::plantingLinksAtPartialFiles(victim)});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    exporter.send(audioProcess("a", tone, folder / "sound.wav"));
    const auto processed = exporter.nextResponse();
    ASSERT_TRUE(processed);
    EXPECT_EQ(nlohmann::json::parse(*processed)["ok"], true) << *processed;
    // The mp4 muxer reads its file again to move its index to the front.
    for (const std::string container : {"mov", "mp4"}) {
        const fs::path movie = folder / ("movie." + container);
        encodeFiveFrames(exporter, movie, container);
        EXPECT_EQ(testsupport::videoFramesIn(movie), 5) << container;
    }
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);

    std::ifstream kept(victim);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(kept), {}) == "another user's file")
        << "the file the link points to was written";
    for (const char* name : {"movie.mov", "movie.mp4", "sound.wav"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << name;
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"movie.mov", "movie.mp4", "sound.wav"}));
    EXPECT_NEAR(decodedSound(folder / "sound.wav", 2).size() / 2.0, 0.2 * 48000, 1);
}

// Another process that swaps the hidden file for a link to a file of its choice just before the
// exporter moves it over an earlier output (after the exporter's last look at it) never makes the
// link the output: each request fails naming its output, the earlier outputs stay as they were, and
// the file the link points to is untouched.
TEST(ExporterHostCasesTest, ALinkSwappedInJustBeforeTheMoveNeverBecomesTheOutput) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    const fs::path victim = dir.file("victim.txt"), sound = dir.file("sound.wav"),
                   movie = dir.file("movie.mov");
    for (const auto& [path, text] : {std::pair{victim, "another user's file"},
                                     std::pair{sound, "earlier sound"}, std::pair{movie, "earlier movie"}})
        std::ofstream(path) << text;
    ExporterProcess exporter(
        {.environment = testsupport::racingPartialFileMoves(testsupport::PartialFileRace::swap, victim)});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    const std::string notMoved = "Could not move the finished file to ";
    exporter.send(audioProcess("a", tone, sound));
    EXPECT_EQ(exporter.nextResponse(),
              failure("a", notMoved + sound.string() + ": No such file or directory"));
    exporter.send(encodeStartJson("s", movie).dump());
    ASSERT_EQ(exporter.nextResponse(), success("s"));
    exporter.writeFrames(framesOf(5));
    exporter.send(R"({"id":"f","command":"encode.finish","frames":5})");
    EXPECT_EQ(exporter.nextResponse(), failure("f", "Writing the movie failed: " + notMoved + movie.string() +
                                                        ": No such file or directory"));
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);

    for (const auto& [path, text] : {std::pair{victim, "another user's file"},
                                     std::pair{sound, "earlier sound"}, std::pair{movie, "earlier movie"}}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        std::ifstream kept(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text) << path;
    }
    EXPECT_EQ(namesIn(dir.path()),
              (std::vector<std::string>{"movie.mov", "sound.wav", "tone.wav", "victim.txt"}));
}

// On a file system without renameat2's flags and hard links a processed sound replaces an earlier
// one by one plain rename: an exporter killed just before it leaves the earlier sound whole at its
// name, and its own file under a hidden name beside it.
TEST(ExporterHostCasesTest, AnExporterKilledJustBeforeAReplaceLeavesTheEarlierOutputWhole) {
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    const fs::path sound = dir.file("out") / "sound.wav";
    fs::create_directory(dir.file("out"));
    std::ofstream(sound) << "earlier sound";
    ExporterProcess exporter(
        {.environment = testsupport::racingPartialFileMoves(testsupport::PartialFileRace::kill, {}, true)});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(audioProcess("a", tone, sound));
    EXPECT_FALSE(exporter.nextResponse());
    exporter.waitForExit(10s);
    EXPECT_EQ(exporter.endingSignal(), SIGKILL);

    std::ifstream kept(sound);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier sound");
    const std::vector<std::string> names = namesIn(dir.file("out"));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0][0], '.');
    EXPECT_NEAR(decodedSound(dir.file("out") / names[0], 2).size() / 2.0, 0.2 * 48000, 1);
}

// NTFS counts a name's length in UTF-16 units: its folders state 255 and take a name of 100 CJK
// characters, 300 bytes. A processed sound and a movie take such names there, on a disk of the
// test's own that only the exporter's mount namespace sees, and nothing else is left on it: a sound
// of a long name that replaces an earlier one leaves nothing of that behind either (ntfs-3g's own
// name for a file it moves aside to rename another over it would be cut short).
TEST(ExporterHostCasesTest, NamesOfMoreBytesThanTheFolderStatesReachADiskThatTakesThem) {
    const testsupport::NtfsDisk disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    const std::string name = testsupport::cjkName(100), longName(236, 'w');
    const fs::path sound = disk.folder() / (name + ".wav"), movie = disk.folder() / (name + ".mov");
    const fs::path replaced = disk.folder() / (longName + ".wav");
    ExporterProcess exporter({.launcher = disk.launcher()});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    for (const fs::path& output : {sound, replaced, replaced}) {
        exporter.send(audioProcess("a", tone, output));
        const auto processed = exporter.nextResponse();
        ASSERT_TRUE(processed);
        EXPECT_EQ(nlohmann::json::parse(*processed)["ok"], true) << *processed;
    }
    encodeFiveFrames(exporter, movie);
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);

    const testsupport::ProgramRun listed = disk.run({"ls", "-A", disk.folder().string()});
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{longName + ".wav", name + ".mov", name + ".wav"}))
        << listed.err;
    const testsupport::ProgramRun frames =
        disk.run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                  "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
    EXPECT_EQ(frames.out, "5\n") << frames.err;
}

// sshfs of a local folder numbers a new link apart from its source and has none of renameat2's
// flags: new outputs of every kind reach their names there, and so does one that replaces an earlier
// output, each whole and with nothing hidden left beside it.
TEST(ExporterHostCasesTest, NewOutputsReachAFolderWhoseLinksAreNumberedApart) {
    const testsupport::FuseFolder share(testsupport::FuseFolder::Kind::sshfs);
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    ExporterProcess exporter({.launcher = share.launcher()});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    for (const std::string name : {"o.wav", "again.wav", "again.wav"}) {
        exporter.send(audioProcess("a", tone, share.folder() / name));
        const auto processed = exporter.nextResponse();
        ASSERT_TRUE(processed);
        EXPECT_EQ(nlohmann::json::parse(*processed)["ok"], true) << *processed;
    }
    encodeFiveFrames(exporter, share.folder() / "o.mp4", "mp4");
    encodeFiveFrames(exporter, share.folder() / "o.mov");
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);

    EXPECT_EQ(namesIn(share.source()), (std::vector<std::string>{"again.wav", "o.mov", "o.mp4", "o.wav"}));
    for (const std::string movie : {"o.mp4", "o.mov"}) {
        const testsupport::ProgramRun frames = testsupport::runProgram(
            {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_frames", "-of", "csv=p=0", (share.source() / movie).string()});
        EXPECT_EQ(frames.out, "5\n") << movie << ": " << frames.err;
    }
    EXPECT_GT(fs::file_size(share.source() / "o.wav"), 44u);
}

// Where the output's disk is read-only or full, the host hears of its output, never of the hidden
// file the exporter writes first. The exporter runs in a mount namespace of its own, with a read-only
// disk at "read-only" and a 16 KiB one at "full".
TEST(ExporterHostCasesTest, FailuresToWriteNameTheOutputNotItsHiddenFile) {
    if (auto mounts = foundation::runProcess({"unshare", "-m", "true"}); !mounts || !mounts->status.success())
        GTEST_SKIP() << "this test needs to mount disks of its own (as root)";
    testsupport::TempDir dir;
    const fs::path tone = testsupport::makeTone(dir.file("tone.wav"), 1.0);
    const fs::path readOnly = dir.file("read-only"), full = dir.file("full");
    fs::create_directory(readOnly);
    fs::create_directory(full);
    ExporterProcess exporter(
        {.launcher = {"unshare", "-m", "sh", "-c",
                      "mount -t tmpfs -o ro kiv-test \"$1\" && mount -t tmpfs -o size=16k kiv-test \"$2\" && "
                      "shift 2 && exec \"$@\"",
                      "sh", readOnly.string(), full.string()}});
    ASSERT_EQ(exporter.nextLine(), kReadyLine);

    exporter.send(audioProcess("r", tone, readOnly / "out.wav"));
    EXPECT_EQ(exporter.nextResponse(), failure("r", "Could not create " + (readOnly / "out.wav").string() +
                                                        ": Read-only file system"));
    exporter.send(audioProcess("f", tone, full / "out.wav"));
    EXPECT_EQ(exporter.nextResponse(),
              failure("f", "Could not write " + (full / "out.wav").string() + ": No space left on device"));
    exporter.send(encodeStartJson("s", readOnly / "movie.mov").dump());
    EXPECT_EQ(exporter.nextResponse(),
              failure("s", "Writing the movie failed: Could not create " + (readOnly / "movie.mov").string() +
                               ": Read-only file system."));
    exporter.closeInput();
    EXPECT_EQ(exporter.waitForExit(10s), 0);
}

// Starts an encode of `movie` in a ready exporter and sends it `pictures` pictures.
void startWithPictures(ExporterProcess& exporter, const fs::path& movie, int pictures) {
    ASSERT_EQ(exporter.nextLine(), kReadyLine);
    exporter.send(encodeStartJson("s", movie).dump());
    ASSERT_EQ(exporter.nextResponse(), success("s"));
    exporter.writeFrames(framesOf(pictures));
}

// A quit, the end of input or SIGTERM right behind encode.finish (in one write, every picture sent)
// lets that encode end with its pictures: the movie is kept and encode.finish answered with it. (The
// shutdown once cancelled it, as the pump had not yet seen the count when the shutdown asked.)
TEST(ExporterHostCasesTest, AnEndRightAfterEncodeFinishKeepsTheMovie) {
    for (const std::string end : {"quit", "end of input", "SIGTERM"}) {
        SCOPED_TRACE(end);
        testsupport::TempDir dir;
        ExporterProcess exporter;
        startWithPictures(exporter, dir.file("movie.mov"), 30);
        const std::string finish = R"({"id":"f","command":"encode.finish","frames":30})";
        if (end == "quit") {
            exporter.send(finish + "\n" + R"({"id":"q","command":"quit"})");
        } else if (end == "end of input") {
            exporter.send(finish);
            exporter.closeInput();
        } else {
            // Answered at once by the reader, so encode.finish has been read before the signal.
            exporter.send(finish + "\n" + R"({"id":"c","command":"audio.cancel","target":"none"})");
            std::optional<std::string> line;
            while ((line = exporter.nextResponse()) && *line != success("c")) {
            }
            ASSERT_TRUE(line) << "audio.cancel was not answered";
            exporter.signal(SIGTERM);
        }
        auto replies = repliesUntilTheEnd(exporter);
        exporter.waitForExit(20s);
        EXPECT_EQ(replies["f"]["ok"], true) << replies["f"].dump();
        EXPECT_EQ(replies["f"]["result"]["frames"], 30) << replies["f"].dump();
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"movie.mov"});
        EXPECT_EQ(picturesIn(dir.file("movie.mov")), "30\n");
    }
}

// A quit that comes before encode.finish still cancels the encode, and one after encode.finish
// with pictures missing ends it with what arrived, without waiting for a host that sends no more.
TEST(ExporterHostCasesTest, AQuitBeforeTheFinishCancelsAndAfterItWaitsForNoMorePictures) {
    for (const bool finished : {false, true}) {
        SCOPED_TRACE(finished ? "finish for 30 of 20" : "no finish");
        testsupport::TempDir dir;
        ExporterProcess exporter;
        startWithPictures(exporter, dir.file("movie.mov"), 20);
        const std::string quit = R"({"id":"q","command":"quit"})";
        exporter.send(finished ? R"({"id":"f","command":"encode.finish","frames":30})"
                                 "\n" +
                                     quit
                               : quit);
        const auto quitAt = std::chrono::steady_clock::now();
        auto replies = repliesUntilTheEnd(exporter);
        EXPECT_EQ(exporter.waitForExit(20s), 0);
        // Far less than the 15 s a host that has announced its count is waited for while it is silent.
        EXPECT_LT(std::chrono::steady_clock::now() - quitAt, 10s);
        if (finished) {
            EXPECT_EQ(replies["f"].dump(), failure("f", "Expected 30 frames but only 20 arrived."));
        }
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }
}

// A disk whose write stalls for 9 s (a USB disk waking up, a share that stops answering for a while)
// once the movie's header is out is waited out, and the movie kept; a write that then fails is
// told in the disk's words. (Both were once given up after 8 s with the memory text.)
TEST(ExporterHostCasesTest, AStallingDiskIsWaitedOutAndItsFailureToldInItsWords) {
    for (const int error : {0, EIO}) {
        SCOPED_TRACE(error ? "then fails" : "then writes");
        testsupport::TempDir dir;
        ExporterProcess exporter({.environment = testsupport::stallingWrites(9000, 1, 1, error)});
        ASSERT_EQ(exporter.nextLine(), kReadyLine);
        exporter.send(encodeStartJson("s", dir.file("movie.mp4"), "mp4").dump());
        ASSERT_EQ(exporter.nextResponse(), success("s"));
        exporter.writeFrames(framesOf(5));
        exporter.send(R"({"id":"f","command":"encode.finish","frames":5})");
        const auto finished = exporter.nextResponse(nullptr, 60s);
        ASSERT_TRUE(finished);
        const auto reply = nlohmann::json::parse(*finished);
        if (error == 0) {
            EXPECT_EQ(reply["ok"], true) << *finished;
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"movie.mp4"});
        } else {
            const std::string text = reply.value("error", "");
            EXPECT_EQ(text.rfind("Writing the movie failed: ", 0), 0u) << *finished;
            EXPECT_NE(text.find(std::strerror(EIO)), std::string::npos) << *finished;
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
        }
        exporter.closeInput();
        EXPECT_EQ(exporter.waitForExit(20s), 0);
    }
}

}  // namespace
}  // namespace kiv::exporter::e2e
