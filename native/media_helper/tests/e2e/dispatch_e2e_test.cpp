// The helper's process and request dispatch as the host meets them: one reply per request line,
// replies in completion order, cancellation, shutdown and the end of input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <tuple>

#include "helper_process.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper::e2e {
namespace {

const std::string kHandshakeReply =
    R"({"id":"1","ok":true,"result":{"protocolVersion":1,"backend":"avfoundation","capabilities":)"
    R"({"probe":true,"thumbnails":true,"exactFrames":true,"hevc":false,"prores":false,"photos":true,)"
    R"("loudness":true}}})";

// Standard error starts with "ready", ends with "shutting down", and every line has the prefix.
void expectLifecycleLog(const std::vector<std::string>& lines) {
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "[kiv-media] ready");
    EXPECT_EQ(lines.back(), "[kiv-media] shutting down");
    for (const auto& line : lines) EXPECT_EQ(line.rfind("[kiv-media] ", 0), 0u) << line;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& wanted) {
    return size_t(std::count(lines.begin(), lines.end(), wanted));
}

std::string thumbnailsRequest(const std::string& id, const std::string& path, int ticks) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < ticks; ++i) list.push_back(i * 10000);
    return nlohmann::json{
        {"id", id},
        {"method", "thumbnails"},
        {"params", {{"path", path}, {"ticks", list}, {"width", 32}, {"height", 32}, {"exact", false}}}}
        .dump();
}

std::string probeRequest(const std::string& id, const std::string& path) {
    return nlohmann::json{{"id", id}, {"method", "probe"}, {"params", {{"path", path}}}}.dump();
}

class DispatchE2eTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new testsupport::TempDir;
        clip = testsupport::makeClip(dir->file("clip.mp4")).string();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static testsupport::TempDir* dir;
    static std::string clip;
};

testsupport::TempDir* DispatchE2eTest::dir = nullptr;
std::string DispatchE2eTest::clip;

// The delay that keeps a "thumbnails" request running: this long before each of its times.
const std::pair<std::string, std::string> kSlowThumbnails{"KIV_TEST_THUMBNAIL_TICK_DELAY_MS", "100"};

TEST_F(DispatchE2eTest, HandshakeThenEndOfInput) {
    HelperProcess helper;
    helper.send(R"({"id":"1","method":"handshake"})");
    EXPECT_EQ(helper.nextLine(), kHandshakeReply);
    // Params are ignored: the reply is the same.
    helper.send(R"({"id":"1","method":"handshake","params":{"x":[1,2]}})");
    EXPECT_EQ(helper.nextLine(), kHandshakeReply);
    helper.closeInput();
    const auto status = helper.waitForExit();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(helper.remainingOutput(), "");
    const auto errors = helper.errorLines();
    expectLifecycleLog(errors);
    EXPECT_EQ(countLines(errors, "[kiv-media] ready"), 1u);
}

TEST_F(DispatchE2eTest, EveryKindOfLineGetsItsOneAnswer) {
    HelperProcess helper;
    struct Case {
        std::string line;
        std::string id;           // the reply's id; empty when no reply may come
        nlohmann::json expected;  // the reply without its id
        std::string end = "\n";
    };
    const auto failure = [](const char* code, const char* message) {
        return nlohmann::json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    };
    const nlohmann::json none;
    const nlohmann::json empty = {{"ok", true}, {"result", nullptr}};
    const nlohmann::json noItems = {{"ok", true}, {"result", {{"items", nlohmann::json::array()}}}};
    const nlohmann::json noThumbnails = {{"ok", true}, {"result", {{"thumbnails", nlohmann::json::array()}}}};
    const std::vector<Case> cases = {
        // Empty lines: nothing at all.
        {"", "", none},
        {"", "", none, "\r\n"},
        // Dropped with a log line each (five in all).
        {"   ", "", none},
        {"not json", "", none},
        {R"({"id":7,"method":"handshake"})", "", none},
        {R"({"id":"m"})", "", none},
        {"[1,2]", "", none},
        // Answered.
        {R"({"id":"P","method":"Probe","params":{"path":"x"}})", "P",
         failure("unknown-method", "No method named Probe.")},
        {R"({"id":"p1","method":"probe"})", "p1", failure("bad-request", "probe needs a path.")},
        {R"({"id":"p2","method":"probe","params":{"file":"x"}})", "p2",
         failure("bad-request", "probe needs a path.")},
        {R"({"id":"p3","method":"probe","params":{"path":3}})", "p3",
         failure("bad-request", "probe needs a path.")},
        {R"({"id":"t1","method":"thumbnails","params":{"path":"x","ticks":[0],"width":1,"height":1}})", "t1",
         failure("bad-request", "thumbnails needs a path and ticks.")},
        {R"({"id":"t2","method":"thumbnails","params":{"path":"x","ticks":[0.5],"width":1,"height":1,"exact":true}})",
         "t2", failure("bad-request", "thumbnails needs a path and ticks.")},
        {R"({"id":"t3","method":"thumbnails","params":{"path":"/no/such","ticks":[],"width":1,"height":1,"exact":false}})",
         "t3", noThumbnails},
        {R"({"id":"k1","method":"photos.pick","params":{}})", "k1",
         failure("bad-request", "photos.pick needs a directory.")},
        {R"({"id":"e1","method":"audio.envelope","params":{"path":"x"}})", "e1",
         failure("bad-request", "audio.envelope needs a path and a cachePath.")},
        {R"({"id":"c1","method":"cancel"})", "c1", empty},
        {R"({"id":"c2","method":"cancel","params":{"jobId":4}})", "c2", empty},
        {R"({"id":"f1","method":"finder.preview"})", "f1", noItems},
        {R"({"id":"crlf","method":"cancel","params":{"jobId":"z"}})", "crlf", empty, "\r\n"},
        {"{\"id\":\"caf\xff\",\"method\":\"cancel\"}", "caf\xef\xbf\xbd", empty},
        // The last line has no line feed.
        {R"({"id":"last","method":"cancel"})", "last", empty, ""},
    };
    std::map<std::string, nlohmann::json> expected;
    for (const auto& c : cases) {
        helper.write(c.line + c.end);
        if (!c.id.empty()) expected[c.id] = c.expected;
    }
    helper.closeInput();
    std::map<std::string, nlohmann::json> replies;
    while (auto reply = helper.nextLine()) {
        auto document = foundation::readJson(*reply);
        ASSERT_TRUE(document.ok()) << *reply;
        const std::string id = (*document)["id"];
        EXPECT_FALSE(replies.contains(id)) << "a second reply for " << id;
        document->erase("id");
        replies[id] = *document;
    }
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(helper.waitForExit().success());
    const auto errors = helper.errorLines();
    expectLifecycleLog(errors);
    EXPECT_EQ(countLines(errors, "[kiv-media] dropped an unparseable line"), 5u);
}

// Paths that name no readable file of their own, and numbers no double holds: each request still
// gets its one answer, at once, and no file the host did not name is touched.
TEST_F(DispatchE2eTest, HostilePathsAndNumbersAreAnsweredWithTheMethodsError) {
    const std::string fifo = dir->file("pipe.mp4").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir->path().string() + "/";
    const std::string cache = dir->file("x.bin").string();
    const auto quoted = [](const std::string& text) { return nlohmann::json(text).dump(); };
    const auto failure = [](const std::string& code, const std::string& message) {
        return nlohmann::json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
    };
    const auto notRegular = [](const std::string& path) {
        return "The media file \"" + path + "\" is not a regular file.";
    };
    const std::string nulPath = "The path of the media file holds a NUL character, so it names no file.";
    struct Case {
        std::string line;
        std::string id;
        nlohmann::json expected;
    };
    const std::vector<Case> cases = {
        {R"({"id":"n1","method":"audio.envelope","params":{"path":"a","cachePath":"b","fromSeconds":1e400}})",
         "n1", failure("bad-request", "audio.envelope needs a path and a cachePath.")},
        {R"({"id":"n2","method":"audio.envelope","params":{"path":"a","cachePath":"b","toSeconds":-1e999}})",
         "n2", failure("bad-request", "audio.envelope needs a path and a cachePath.")},
        {R"({"id":"n3","method":"thumbnails","params":{"path":"x","ticks":[0,1e400],"width":1,"height":1,"exact":true}})",
         "n3", failure("bad-request", "thumbnails needs a path and ticks.")},
        {R"({"id":"n4","method":"thumbnails","params":{"path":"x","ticks":[0],"width":1e309,"height":1,"exact":true}})",
         "n4", failure("bad-request", "thumbnails needs a path and ticks.")},
        {R"({"id":"n5","method":"cancel","params":{"jobId":"z","n":1e400}})",
         "n5",
         {{"ok", true}, {"result", nullptr}}},
        {R"({"id":"f1","method":"probe","params":{"path":)" + quoted(fifo) + "}}", "f1",
         failure("probe-failed", notRegular(fifo))},
        {R"({"id":"f2","method":"thumbnails","params":{"path":)" + quoted(fifo) +
             R"(,"ticks":[0],"width":8,"height":8,"exact":false}})",
         "f2", failure("thumbnails-failed", notRegular(fifo))},
        {R"({"id":"f3","method":"audio.envelope","params":{"path":)" + quoted(fifo) + R"(,"cachePath":)" +
             quoted(cache) + "}}",
         "f3", failure("envelope-failed", notRegular(fifo))},
        {R"({"id":"s1","method":"probe","params":{"path":)" + quoted(folder) + "}}", "s1",
         failure("probe-failed", notRegular(folder))},
        {R"({"id":"s2","method":"probe","params":{"path":)" + quoted(clip + "/") + "}}", "s2",
         failure("probe-failed", "The media file \"" + clip + "/\" could not be opened: Not a directory.")},
        {R"({"id":"z1","method":"probe","params":{"path":)" + quoted(clip + std::string(1, '\0') + ".txt") +
             "}}",
         "z1", failure("probe-failed", nulPath)},
        {R"({"id":"z2","method":"thumbnails","params":{"path":)" + quoted(clip + std::string(1, '\0')) +
             R"(,"ticks":[0],"width":8,"height":8,"exact":false}})",
         "z2", failure("thumbnails-failed", nulPath)},
        {R"({"id":"z3","method":"audio.envelope","params":{"path":)" + quoted(clip) + R"(,"cachePath":)" +
             quoted(cache + std::string(1, '\0') + ".txt") + "}}",
         "z3",
         failure("envelope-failed",
                 "The path of the envelope cache file holds a NUL character, so it names no file.")},
        // A lone surrogate escape (a host's string cut inside a pair) names no file, so the params do not
        // decode; where the text is only carried it reads as U+FFFD. A value nested too deep fails
        // where it stands and is ignored where nothing reads it.
        {R"({"id":"u1","method":"probe","params":{"path":")" + folder + R"(a\udfff.mp4"}})", "u1",
         failure("bad-request", "probe needs a path.")},
        {R"({"id":"u2","method":"audio.envelope","params":{"path":)" + quoted(clip) +
             R"(,"cachePath":"/x\ud83d.bin"}})",
         "u2", failure("bad-request", "audio.envelope needs a path and a cachePath.")},
        {R"({"id":"u3","method":"cancel","params":{"jobId":"j\udfff"}})",
         "u3",
         {{"ok", true}, {"result", nullptr}}},
        {R"({"id":"u\udfff4","method":"cancel"})",
         std::string("u\xEF\xBF\xBD") + "4",
         {{"ok", true}, {"result", nullptr}}},
        {R"({"id":"d1","method":"probe","params":{"path":)" + std::string(600, '[') + std::string(600, ']') +
             "}}",
         "d1", failure("bad-request", "probe needs a path.")},
        {R"({"id":"d2","method":"cancel","params":{"jobId":"z","x":)" + std::string(600, '[') +
             std::string(600, ']') + "}}",
         "d2",
         {{"ok", true}, {"result", nullptr}}},
        // A raw NUL byte is no end of the text: the line is not JSON, and is dropped.
        {std::string("{\"id\":\"r1\",\"method\":\"handshake\"}\0garbage", 40), "", nullptr},
        {std::string("{\"id\":\"r2\",\"method\":\"handshake\"}\0", 33), "", nullptr},
    };
    HelperProcess helper;
    std::map<std::string, nlohmann::json> expected;
    for (const auto& c : cases) {
        helper.send(c.line);
        if (!c.id.empty()) expected[c.id] = c.expected;
    }
    // Ends only once every request has answered: none may wait on the FIFO.
    helper.closeInput();
    std::map<std::string, nlohmann::json> replies;
    while (auto reply = helper.nextLine()) {
        auto document = foundation::readJson(*reply);
        ASSERT_TRUE(document.ok()) << *reply;
        if (!document->contains("ok")) continue;  // progress
        const std::string id = (*document)["id"];
        document->erase("id");
        replies[id] = *document;
    }
    EXPECT_EQ(replies, expected);
    EXPECT_TRUE(helper.waitForExit().success());
    EXPECT_EQ(countLines(helper.errorLines(), "[kiv-media] dropped an unparseable line"), 2u);
    EXPECT_FALSE(std::filesystem::exists(cache));
}

// A movie whose video track keeps its description but has no samples: nothing to seek to.
std::filesystem::path makeEmptiedVideoTrack(const std::filesystem::path& path) {
    testsupport::makeClip(path);
    auto bytes = testsupport::readFileBytes(path);
    const std::vector<std::string> table = {"moov", "trak", "mdia", "minf", "stbl"};
    // Each table's entry count follows its version and flags; the size table has a fixed size first.
    for (const auto& [box, countAt] : std::vector<std::pair<std::string, size_t>>{
             {"stts", 4}, {"stss", 4}, {"ctts", 4}, {"stsc", 4}, {"stco", 4}, {"stsz", 8}}) {
        auto boxPath = table;
        boxPath.push_back(box);
        if (const auto payload = testsupport::findBoxPayload(bytes, boxPath)) {
            testsupport::putU32(bytes, *payload + countAt, 0);
            if (box == "stsz") testsupport::putU32(bytes, *payload + 4, 0);
        }
    }
    testsupport::writeFileBytes(path, bytes);
    return path;
}

// Files that fail deep inside the libraries (a seek with nothing to land on, a coding the decoder has
// not implemented, a container feature it has not) are answered in our words, never with FFmpeg's
// own texts about its internals.
TEST_F(DispatchE2eTest, ReadingFailuresSayWhatFailedInOurWords) {
    const auto emptied = makeEmptiedVideoTrack(dir->file("emptied.mp4"));
    // AAC whose configuration names a speech coding (CELP) no decoder here implements.
    const auto speech = testsupport::makeTone(dir->file("speech.m4a"), 1.0, 48000, 1);
    audiofixtures::patchAfter(speech, "esds", "\x11\x88", {(8 << 3) | 1, 0x88});
    // An animated PNG cut short: its demuxer meets chunks in an order it does not handle.
    const auto animation = testsupport::runFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=10", "-c:v", "apng", "-f", "apng"},
        dir->file("cut.apng"));
    audiofixtures::truncateToHalf(animation);

    const auto thumbnails = [](const std::string& id, const std::filesystem::path& path) {
        return nlohmann::json{{"id", id},
                              {"method", "thumbnails"},
                              {"params",
                               {{"path", path.string()},
                                {"ticks", {0, 5000000}},
                                {"width", 8},
                                {"height", 8},
                                {"exact", true}}}}
            .dump();
    };
    struct Case {
        std::string id;
        std::string request;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"seek", thumbnails("seek", emptied), "thumbnails-failed",
         "The video of \"emptied.mp4\" could not be positioned: The file is damaged."},
        {"codec",
         nlohmann::json{
             {"id", "codec"},
             {"method", "audio.envelope"},
             {"params", {{"path", speech.string()}, {"cachePath", dir->file("speech.env").string()}}}}
             .dump(),
         "envelope-failed",
         "The audio could not be read. The aac decoder refused the track: The codec is not supported."},
        {"feature", thumbnails("feature", animation), "thumbnails-failed",
         "The video of \"cut.apng\" could not be read: The codec is not supported."},
    };
    HelperProcess helper;
    for (const auto& c : cases) helper.send(c.request);
    helper.closeInput();
    std::map<std::string, nlohmann::json> replies;
    while (auto reply = helper.nextLine()) {
        auto document = foundation::readJson(*reply);
        ASSERT_TRUE(document.ok()) << *reply;
        if (document->contains("ok")) replies[(*document)["id"].get<std::string>()] = *document;
    }
    EXPECT_TRUE(helper.waitForExit().success());
    const std::vector<std::string> libraryTexts = {"Operation not permitted", "patches welcome",
                                                   "Not yet implemented",     "Function not implemented",
                                                   "Invalid data found",      "End of file"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(replies.contains(c.id));
        const auto& reply = replies[c.id];
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"]["code"], c.code);
        const std::string message = reply["error"]["message"];
        EXPECT_EQ(message, c.message);
        for (const auto& text : libraryTexts) EXPECT_EQ(message.find(text), std::string::npos) << text;
    }
}

// The picker's request goes through the main loop and back; without a display it fails at once
// rather than waiting for a window nobody can see. An envelope of a missing file fails at once too.
TEST_F(DispatchE2eTest, UnservableRequestsAnswerAtOnce) {
    HelperProcess helper;
    const std::string directory = nlohmann::json(dir->path().string()).dump();
    helper.send(R"({"id":"k","method":"photos.pick","params":{"directory":)" + directory + "}}");
    EXPECT_EQ(
        helper.nextLine(),
        R"({"id":"k","ok":false,"error":{"code":"photos-pick-failed","message":"The photo picker cannot be shown without a display."}})");
    helper.send(R"({"id":"e","method":"audio.envelope","params":{"path":"a","cachePath":"b"}})");
    EXPECT_EQ(
        helper.nextLine(),
        R"({"id":"e","ok":false,"error":{"code":"envelope-failed","message":"The file could not be opened. No such file or directory."}})");
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// A request line may hold 64 MiB. A longer one is read through to its end without being kept: one
// whose id stands at its head (here a probe of 65 MiB) fails as that request, one without (a
// handshake that would be answered, one byte too long, its id further on) is dropped as a line that
// cannot be read; the next line is served. A shutdown so long still shuts down.
TEST_F(DispatchE2eTest, ALineLongerThanARequestMayBeIsAnsweredByTheIdAtItsHead) {
    const size_t limit = size_t{64} << 20;
    const auto padded = [](const std::string& head, const std::string& tail, size_t size) {
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };

    HelperProcess helper;
    helper.send(
        padded(R"({"id":"big","method":"probe","params":{"path":")", R"("}})", limit + (size_t{1} << 20)));
    helper.send(padded(R"({"params":{"pad":")", R"("},"id":"later","method":"handshake"})", limit + 1));
    helper.send(R"({"id":"1","method":"handshake"})");
    EXPECT_EQ(
        helper.nextLine(),
        R"({"id":"big","ok":false,"error":{"code":"bad-request","message":"The line is longer than 64 MiB."}})");
    EXPECT_EQ(helper.nextLine(), kHandshakeReply);
    const uint64_t peak = helper.peakResidentBytes();
    // A shutdown reads nothing more of its line: too long, it still shuts the helper down, with its
    // input still open.
    helper.send(padded(R"({"id":"s","method":"shutdown","params":{"pad":")", R"("}})", limit + 1));
    EXPECT_EQ(helper.nextLine(), R"({"id":"s","ok":true,"result":null})");
    EXPECT_TRUE(helper.waitForExit().success());
    EXPECT_EQ(helper.remainingOutput(), "");
    const auto errors = helper.errorLines();
    expectLifecycleLog(errors);
    EXPECT_EQ(countLines(errors, "[kiv-media] dropped an unparseable line"), 1u);
    // The lines are not held several times over (well above 700 MiB here once it was): what was
    // read of one is let go as soon as it is past the limit.
    std::cout << "peak resident memory of the helper: " << (peak >> 20) << " MiB\n";
    EXPECT_LT(peak, uint64_t{512} << 20);
}

// Work that runs out of memory fails its own request with its method's failure code; the helper
// goes on serving and ends as usual.
TEST_F(DispatchE2eTest, WorkThatRunsOutOfMemoryFailsOnlyItsRequest) {
    const std::string cache = dir->file("envelope.cache").string();
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"probe", probeRequest("w", clip), "probe-failed"},
        {"thumbnails", thumbnailsRequest("w", clip, 2), "thumbnails-failed"},
        {"audio.envelope",
         nlohmann::json{
             {"id", "w"}, {"method", "audio.envelope"}, {"params", {{"path", clip}, {"cachePath", cache}}}}
             .dump(),
         "envelope-failed"},
    };
    for (const auto& [method, line, code] : cases) {
        SCOPED_TRACE(method);
        HelperProcess helper({{"KIV_TEST_OUT_OF_MEMORY", method}});
        helper.send(line);
        EXPECT_EQ(helper.nextLine(), R"({"id":"w","ok":false,"error":{"code":")" + code +
                                         R"(","message":"There is not enough memory for this request."}})");
        helper.send(R"({"id":"1","method":"handshake"})");
        EXPECT_EQ(helper.nextLine(), kHandshakeReply);
        helper.closeInput();
        EXPECT_TRUE(helper.waitForExit().success());
        EXPECT_EQ(helper.remainingOutput(), "");
        expectLifecycleLog(helper.errorLines());
        EXPECT_FALSE(std::filesystem::exists(cache));
    }
}

// A decoder that cannot start one of its threads fails its request with the memory text, as work
// that runs out of memory does, not with the library's "Resource temporarily unavailable". Which of
// the helper's threads is the decoder's depends on the machine: every one of the first few is refused
// in turn, and each request is answered with its pictures or that text.
TEST_F(DispatchE2eTest, ADecoderRefusedAThreadIsAnsweredWithTheMemoryText) {
    for (int number = 3; number <= 8; ++number) {
        SCOPED_TRACE("thread " + std::to_string(number) + " refused");
        HelperProcess helper(testsupport::withoutThreadNumber(number));
        helper.send(thumbnailsRequest("t", clip, 2));
        const auto line = helper.nextLine();
        ASSERT_TRUE(line);
        const auto reply = nlohmann::json::parse(*line);
        if (reply["ok"] != true) {
            EXPECT_EQ(reply["error"]["message"], "There is not enough memory for this request.") << *line;
        }
        helper.closeInput();
        EXPECT_TRUE(helper.waitForExit().success());
    }
}

TEST_F(DispatchE2eTest, QuickProbeOvertakesSlowThumbnails) {
    HelperProcess helper({kSlowThumbnails});
    helper.send(thumbnailsRequest("slow", clip, 10));
    helper.send(probeRequest("quick", clip));
    const auto first = helper.nextReply();
    EXPECT_EQ(first["id"], "quick");
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["result"]["video"]["width"], 64);
    const auto second = helper.nextReply();
    EXPECT_EQ(second["id"], "slow");
    EXPECT_EQ(second["result"]["thumbnails"].size(), 10u);
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

TEST_F(DispatchE2eTest, CancelStopsRunningThumbnails) {
    HelperProcess helper({kSlowThumbnails});
    const int ticks = 60;
    helper.send(thumbnailsRequest("job", clip, ticks));
    // A reply to a later request shows the thumbnails request has been started.
    helper.send(R"({"id":"h","method":"handshake"})");
    EXPECT_EQ(helper.nextReply()["id"], "h");
    std::this_thread::sleep_for(1s);
    helper.send(R"({"id":"c","method":"cancel","params":{"jobId":"job"}})");
    const auto cancel = helper.nextReply();
    EXPECT_EQ(cancel["id"], "c");
    EXPECT_EQ(cancel["result"], nullptr);
    const auto stopped = helper.nextReply();
    EXPECT_EQ(stopped["id"], "job");
    EXPECT_EQ(stopped["ok"], true) << "a stopped request answers with what it made";
    const size_t made = stopped["result"]["thumbnails"].size();
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, size_t(ticks));
    // The mark went with the request: the same id runs in full again.
    helper.send(thumbnailsRequest("job", clip, 2));
    EXPECT_EQ(helper.nextReply()["result"]["thumbnails"].size(), 2u);
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// A 2 s movie whose edit list shows its first moment a hundred thousand times over, a thousandth of
// a second each: its picture takes the time its samples take, not its edits, and the end of input
// right after the request ends the helper once it has answered.
TEST_F(DispatchE2eTest, AnEditListOfAHundredThousandEditsIsAnsweredAndTheEndOfInputEndsTheHelper) {
    const auto movie = testsupport::makeManyEditsMovie(dir->file("edited.mp4"), 100000);

    HelperProcess helper;
    helper.send(nlohmann::json{
        {"id", "t"},
        {"method", "thumbnails"},
        {"params",
         {{"path", movie.string()}, {"ticks", {0}}, {"width", 160}, {"height", 120}, {"exact", true}}}}
                    .dump());
    helper.closeInput();
    const auto reply = helper.nextReply();
    ASSERT_FALSE(reply.is_null()) << "no answer";
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_EQ(reply["result"]["thumbnails"].size(), 1u);
    // The first edit shows media from before the first picture: the nearest picture stands for it,
    // at a time inside that edit.
    EXPECT_GE(reply["result"]["thumbnails"][0]["actualTicks"], 0);
    EXPECT_LE(reply["result"]["thumbnails"][0]["actualTicks"], 1000);
    EXPECT_TRUE(helper.waitForExit().success());
}

TEST_F(DispatchE2eTest, CancelBeforeTheRequestStopsItAtItsFirstTime) {
    HelperProcess helper;
    helper.send(R"({"id":"c","method":"cancel","params":{"jobId":"early"}})");
    EXPECT_EQ(helper.nextReply()["id"], "c");
    helper.send(thumbnailsRequest("early", clip, 2));
    const auto stopped = helper.nextReply();
    EXPECT_EQ(stopped["ok"], true);
    EXPECT_EQ(stopped["result"]["thumbnails"], nlohmann::json::array());
    helper.send(thumbnailsRequest("early", clip, 2));
    const auto full = helper.nextReply();
    ASSERT_EQ(full["result"]["thumbnails"].size(), 2u);
    EXPECT_EQ(full["result"]["thumbnails"][1]["requestedTicks"], 10000);
    EXPECT_EQ(
        full["result"]["thumbnails"][0]["dataUrl"].get<std::string>().rfind("data:image/jpeg;base64,", 0),
        0u);
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// A cancel for an id no request uses is kept only a short time for the request it may have raced;
// a request that comes later with that id runs in full.
TEST_F(DispatchE2eTest, ACancelNoRequestClaimsIsForgotten) {
    HelperProcess helper;
    helper.send(R"({"id":"c","method":"cancel","params":{"jobId":"gone"}})");
    EXPECT_EQ(helper.nextReply()["id"], "c");
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));  // the mark's lifetime is 5 s
    helper.send(thumbnailsRequest("gone", clip, 2));
    EXPECT_EQ(helper.nextReply()["result"]["thumbnails"].size(), 2u);
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

TEST_F(DispatchE2eTest, ShutdownLetsRunningRequestsFinishAndDropsLaterLines) {
    HelperProcess helper({kSlowThumbnails});
    helper.send(thumbnailsRequest("running", clip, 10));
    helper.send(R"({"id":"bye","method":"shutdown","params":{"ignored":true}})");
    EXPECT_EQ(helper.nextLine(), R"({"id":"bye","ok":true,"result":null})");
    // Read after the queue was closed: never handled.
    helper.send(R"({"id":"late","method":"handshake"})");
    helper.send(probeRequest("late-probe", clip));
    const auto running = helper.nextReply();
    EXPECT_EQ(running["id"], "running");
    EXPECT_EQ(running["result"]["thumbnails"].size(), 10u);
    // The input stays open: the process ends by itself once the running request has replied.
    const auto status = helper.waitForExit();
    EXPECT_TRUE(status.success());
    EXPECT_EQ(helper.remainingOutput(), "");
    expectLifecycleLog(helper.errorLines());
}

TEST_F(DispatchE2eTest, ManyRequestsAtOnceEachGetOneReply) {
    HelperProcess helper;
    const int count = 200;
    std::string burst;
    for (int i = 0; i < count; ++i) burst += probeRequest(std::to_string(i), clip) + "\n";
    helper.write(burst);
    helper.closeInput();
    std::set<std::string> answered;
    for (int i = 0; i < count; ++i) {
        const auto reply = helper.nextReply();
        ASSERT_TRUE(reply.is_object()) << "only " << i << " replies";
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_GT(reply["result"]["durationTicks"].get<int64_t>(), 0);
        EXPECT_TRUE(answered.insert(reply["id"].get<std::string>()).second) << "twice: " << reply["id"];
    }
    EXPECT_EQ(answered.size(), size_t(count));
    EXPECT_TRUE(helper.waitForExit().success());
    EXPECT_EQ(helper.remainingOutput(), "");
}

// A thousand thumbnails requests at once take turns: every one is answered, in full, and the
// helper's memory stays bounded whatever the number waiting.
TEST_F(DispatchE2eTest, AThousandConcurrentThumbnailsRequestsAreAllAnsweredInBoundedMemory) {
    const std::string movie =
        testsupport::makeClip(dir->file("load.mp4"), testsupport::quickClip(320, 240, 1.0)).string();
    ASSERT_FALSE(movie.empty());
    HelperProcess helper;
    const int count = 1000;
    std::string burst;
    for (int i = 0; i < count; ++i) {
        nlohmann::json ticks = nlohmann::json::array();
        for (int t = 0; t < 10; ++t) ticks.push_back(t * 90000);
        burst +=
            nlohmann::json{
                {"id", std::to_string(i)},
                {"method", "thumbnails"},
                {"params",
                 {{"path", movie}, {"ticks", ticks}, {"width", 160}, {"height", 120}, {"exact", true}}}}
                .dump() +
            "\n";
    }
    helper.write(burst);
    // A cheap request overtakes the queue.
    helper.send(R"({"id":"h","method":"handshake"})");
    std::set<std::string> answered;
    bool handshakeSeen = false;
    for (int i = 0; i <= count; ++i) {
        const auto reply = helper.nextReply(120s);
        ASSERT_TRUE(reply.is_object()) << "only " << answered.size() << " replies";
        if (reply["id"] == "h") {
            handshakeSeen = true;
            EXPECT_LT(answered.size(), size_t(count)) << "the handshake waited for the queue";
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["result"]["thumbnails"].size(), 10u);
        EXPECT_TRUE(answered.insert(reply["id"].get<std::string>()).second) << "twice: " << reply["id"];
    }
    EXPECT_TRUE(handshakeSeen);
    EXPECT_EQ(answered.size(), size_t(count));
    const uint64_t peak = helper.peakResidentBytes();
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, uint64_t(1) << 30) << "peak resident memory " << (peak >> 20) << " MiB";
    std::cout << "peak resident memory of the helper: " << (peak >> 20) << " MiB\n";
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// A file cut before its index fails each request that reads it, and the libraries' own complaints
// (FFmpeg's about a file that ends too early or a damaged picture, Qt's about a missing runtime
// folder) carry the helper's prefix like its own lines.
TEST_F(DispatchE2eTest, BadInputFilesGiveOnlyPrefixedLinesOnStandardError) {
    const auto sound = testsupport::makeTone(dir->file("cut.m4a"));
    const auto movie = testsupport::makeClip(dir->file("cut.mp4"));
    const auto matroska = testsupport::makeClip(dir->file("cut.mkv"));
    for (const auto& file : {sound, movie, matroska}) audiofixtures::truncateToHalf(file);
    const auto broken = testsupport::damagedPictureCopy(
        testsupport::makeClip(dir->file("whole.mp4"), testsupport::quickClip(96, 64, 0.4)),
        dir->file("broken.mp4"), 1, 4);

    const std::pair<std::string, std::string> noRuntimeFolder{"XDG_RUNTIME_DIR", ""};
    HelperProcess helper({noRuntimeFolder});
    const std::vector<std::string> requests = {
        probeRequest("p1", sound.string()),
        probeRequest("p2", movie.string()),
        thumbnailsRequest("t1", movie.string(), 2),
        thumbnailsRequest("t2", broken.string(), 2),
        thumbnailsRequest("t3", matroska.string(), 2),
        nlohmann::json{{"id", "e1"},
                       {"method", "audio.envelope"},
                       {"params", {{"path", sound.string()}, {"cachePath", dir->file("cut.env").string()}}}}
            .dump(),
    };
    for (const auto& request : requests) helper.send(request);
    std::set<std::string> answered;
    while (answered.size() < requests.size()) {
        const auto reply = helper.nextReply();
        ASSERT_FALSE(reply.is_null()) << "answered " << answered.size() << " of " << requests.size();
        if (reply.contains("ok")) answered.insert(reply["id"].get<std::string>());
    }
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
    const auto errors = helper.errorLines();
    expectLifecycleLog(errors);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
        return line.find("[matroska,webm @ ") != std::string::npos;
    })) << "FFmpeg's complaint is missing";
}

}  // namespace
}  // namespace kiv::media_helper::e2e
