// The one encode at a time: starting, the busy and no-pipe refusals, stale bytes, a cancel during
// the start, finishing and cancelling, the progress events, and the state each leaves.
#include "kiv/exporter/encode/encode_controller.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <new>
#include <string_view>

#include "encode_session_harness.hpp"
#include "kiv/exporter/audio/audio_source_opener.hpp"

namespace kiv::exporter {
namespace {

using namespace encodetest;
using testsupport::TempDir;

// In seconds. EveryFinishOfAFailedEncodeGetsItsFailure sleeps past it, so a larger value lengthens
// that test, while a smaller one leaves the others less time between a start and their frames.
constexpr double kIdleTimeout = 0.3;

// Gives the failure's own words, so a failed comparison prints the reason and not just false.
std::string text(const EncodeOutcome& outcome) {
    return outcome ? "ok" : outcome.error().description();
}

std::string text(const foundation::Status& status) {
    return status ? "ok" : status.error().message;
}

// A controller over a socket pair, writing its lines into memory.
struct Exporter {
    // The hardware encoder is turned off after the caller's options arrive, so no test can turn it
    // on and the results do not depend on the machine's encoder. The controller is made in the
    // body, once the pipe and the messenger it takes exist.
    explicit Exporter(EncodeController::Options options = {}, bool withPipe = true) {
        options.writer.allowHardwareEncoder = false;
        controller = std::make_unique<EncodeController>(withPipe ? host.pipe() : nullptr, messenger,
                                                        kIdleTimeout, std::move(options));
    }

    TempDir dir;
    FrameHost host;
    // The messenger owns the sink; this plain pointer is kept for reading the lines and is valid
    // as long as the messenger. It must stay declared before `messenger`, whose initialiser reads
    // it.
    CollectingSink* lines = new CollectingSink;
    Messenger messenger{std::unique_ptr<LineSink>(lines)};
    // Declared last and so destroyed first, while the messenger, the host and the folder still
    // exist.
    std::unique_ptr<EncodeController> controller;
};

TEST(EncodeController, WithoutAPipeEveryStartFails) {
    Exporter exporter({}, false);
    // Checked before anything else, even a missing folder.
    EXPECT_EQ(text(exporter.controller->start("s1", movieSettings(exporter.dir.file("nowhere/movie.mov")))),
              "The helper was started without a frame pipe on fd 3.");
    // A valid folder gets the same answer, not "already running": the refused start did not occupy
    // the controller.
    EXPECT_EQ(text(exporter.controller->start("s2", movieSettings(exporter.dir.file("movie.mov")))),
              "The helper was started without a frame pipe on fd 3.");
    EXPECT_EQ(exporter.controller->session(), nullptr);
}

TEST(EncodeController, RunsOneEncodeAtATime) {
    Exporter exporter;
    auto& controller = *exporter.controller;
    const auto settings = movieSettings(exporter.dir.file("first.mov"));
    ASSERT_EQ(text(controller.start("s1", settings)), "ok");
    auto session = controller.session();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(text(controller.start("s2", movieSettings(exporter.dir.file("second.mov")))),
              "An encode is already running.");
    // The refused start must neither replace nor clear the running session.
    EXPECT_EQ(controller.session(), session);

    // The first encode goes on undisturbed.
    exporter.host.writeFrames(0, 2);
    // These settings carry no frame count, so the session learns from this call where the stream
    // ends. Without it the wait below would have no total to finish on.
    session->setTarget(2);
    const EncodeOutcome outcome = controller.awaitFinish(session);
    ASSERT_TRUE(outcome.ok()) << text(outcome);
    EXPECT_EQ(outcome->frames, 2);
    EXPECT_EQ(controller.session(), nullptr);
    const auto lines = exporter.lines->lines();
    ASSERT_FALSE(lines.empty());
    // Only the first and last lines are compared, which leaves open how many are written. Both
    // carry the id given to the start that was accepted.
    EXPECT_EQ(lines.front(), "{\"event\":\"encodeProgress\",\"frames\":1,\"id\":\"s1\"}\n");
    EXPECT_EQ(lines.back(), "{\"event\":\"encodeProgress\",\"frames\":2,\"id\":\"s1\"}\n");

    // Idle again: the next start is taken, and a cancel mid-stream leaves no partial file.
    ASSERT_EQ(text(controller.start("s3", movieSettings(exporter.dir.file("third.mov")))), "ok");
    exporter.host.writeFrames(0, 1);
    // The checks follow at once, so cancel must have ended the encode and removed its partial file
    // by the time it returns. The movie finished earlier has to stay.
    controller.cancel();
    EXPECT_EQ(controller.session(), nullptr);
    EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"first.mov"});
    // Nothing to cancel: returns at once.
    controller.cancel();
}

TEST(EncodeController, DropsStaleBytesBeforeReadingFrames) {
    Exporter exporter;
    // Has to exist before the start, since it sees only what is logged while it lives.
    CapturedLog log;
    // Less than one frame, which is 64 * 48 * 4 = 12288 bytes. Left in the stream, these bytes
    // would shift every later frame by 1000 bytes.
    exporter.host.write(std::vector<uint8_t>(1000, 7));
    ASSERT_EQ(text(exporter.controller->start("s1", movieSettings(exporter.dir.file("movie.mov")))), "ok");
    // Written only after start has returned, so the stale bytes must be gone by then. A later
    // discard could take real frame bytes as well, and the count in the log would no longer be
    // 1000.
    exporter.host.writeFrames(0, 2);
    auto session = exporter.controller->session();
    session->setTarget(2);
    const EncodeOutcome outcome = exporter.controller->awaitFinish(session);
    ASSERT_TRUE(outcome.ok()) << text(outcome);
    EXPECT_EQ(outcome->frames, 2);
    // finish() closes the write end and joins the reading thread, so the text is complete before
    // it is compared.
    EXPECT_EQ(log.finish(), std::string(Log::kPrefix) + "discarded 1000 stale bytes from the frame pipe\n");
}

TEST(EncodeController, FramesInTheRequestEndTheReading) {
    Exporter exporter;
    auto settings = movieSettings(exporter.dir.file("movie.mov"));
    // With the count in the request the reading ends by itself after the third frame, and this
    // test never calls setTarget.
    settings.video.frames = 3;
    ASSERT_EQ(text(exporter.controller->start("s1", settings)), "ok");
    exporter.host.writeFrames(0, 3);
    // The movie is finished before anyone asks; the controller stays busy until someone does.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(settings.output); }));
    EXPECT_EQ(text(exporter.controller->start("s2", movieSettings(exporter.dir.file("other.mov")))),
              "An encode is already running.");
    auto session = exporter.controller->session();
    ASSERT_NE(session, nullptr);
    // The encode ended before this call, so its outcome must have been kept for whoever asks
    // later.
    const EncodeOutcome outcome = exporter.controller->awaitFinish(session);
    ASSERT_TRUE(outcome.ok()) << text(outcome);
    EXPECT_EQ(outcome->frames, 3);
    EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"movie.mov"});
}

TEST(EncodeController, ACancelAfterTheMovieWasCommittedKeepsIt) {
    Exporter exporter;
    CapturedLog log;
    auto settings = movieSettings(exporter.dir.file("movie.mov"));
    settings.video.frames = 1;
    ASSERT_EQ(text(exporter.controller->start("s1", settings)), "ok");
    exporter.host.writeFrames(0, 1);
    // Waiting for the output name to appear puts the cancel after the commit. Without the wait the
    // cancel could win, and the movie would rightly be missing.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(settings.output); }));
    exporter.controller->cancel();
    EXPECT_EQ(exporter.controller->session(), nullptr);
    EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"movie.mov"});
    EXPECT_EQ(log.finish(), std::string(Log::kPrefix) +
                                "the cancel came after the export had already completed; kept " +
                                settings.output.string() + "\n");
}

TEST(EncodeController, EveryFinishOfAFailedEncodeGetsItsFailure) {
    Exporter exporter;
    auto settings = movieSettings(exporter.dir.file("movie.mov"));
    settings.video.frames = 3;
    ASSERT_EQ(text(exporter.controller->start("s1", settings)), "ok");
    exporter.host.writeFrames(0, 1);
    auto session = exporter.controller->session();
    // The encode fails after the idle timeout; the controller holds it until it is asked.
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleTimeout + 0.2));
    EXPECT_EQ(exporter.controller->session(), session);

    // The callback holds this promise by reference, so it has to outlive the call. The get() below
    // waits for it, whichever thread it runs on.
    std::promise<std::string> first;
    session->setTarget(3);
    exporter.controller->awaitFinish(session,
                                     [&](const EncodeOutcome& ended) { first.set_value(text(ended)); });
    session->setTarget(3);
    // The second finish gets the same sentence as the first. Its 3 is the requested count and its
    // 1 the single frame written above.
    EXPECT_EQ(text(exporter.controller->awaitFinish(session)), "Expected 3 frames but only 1 arrived.");
    EXPECT_EQ(first.get_future().get(), "Expected 3 frames but only 1 arrived.");
    EXPECT_EQ(exporter.controller->session(), nullptr);
    EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{});
}

TEST(EncodeController, ACancelDuringTheStartStopsIt) {
    // An audio opener that waits until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by `mutex`. `opening` tells the test that the start has reached the
    // opener, and `released` lets the opener go on. They are declared before the exporter, so they
    // outlive the controller that holds the lambda using them.
    bool opening = false, released = false;
    EncodeController::Options options;
    options.openAudio = [&](const std::filesystem::path& input) {
        std::unique_lock lock(mutex);
        opening = true;
        changed.notify_all();
        // The predicate covers a release that comes before the wait as well as spurious wake-ups.
        changed.wait(lock, [&] { return released; });
        return AudioSourceOpener::open(input);
    };
    Exporter exporter(std::move(options));
    const auto tone = testsupport::makeTone(exporter.dir.file("tone.wav"), 0.2, 48000, 2);
    auto settings = movieSettings(exporter.dir.file("movie.mov"));
    settings.audio = AudioTrackSettings{tone, AudioTrackCodec::aac, AudioTrackSettings::kDefaultBitrate};

    // The start blocks inside the opener, so it needs its own thread. A deferred launch would not
    // run until started.get(), and the wait for `opening` below would never end.
    auto started =
        std::async(std::launch::async, [&] { return text(exporter.controller->start("s1", settings)); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return opening; });
    }
    // The controller counts as busy while a start is still opening its sound, before any session
    // exists.
    EXPECT_EQ(text(exporter.controller->start("s2", settings)), "An encode is already running.");
    exporter.controller->cancel();  // returns at once: there is no session yet
    {
        // Released only after the cancel has returned, so the cancel is sure to fall within the
        // start.
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    // The sound file itself is fine, so the start has to notice the cancel after the opener has
    // returned.
    EXPECT_EQ(started.get(), "The encode was cancelled.");
    EXPECT_EQ(exporter.controller->session(), nullptr);
    EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"tone.wav"});

    // Idle again: a further start is taken.
    settings.audio.reset();
    ASSERT_EQ(text(exporter.controller->start("s3", settings)), "ok");
    exporter.controller->cancel();
    EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"tone.wav"});
}

// Running out of memory anywhere in a start (opening the sound, building the session) is thrown on
// with the controller as before: no partial file, and the next start begins, straight away or after
// a cancel. A progress event that cannot be made is left out, and the encode goes on to its end.
TEST(EncodeController, RunningOutOfMemoryLeavesItAsBefore) {
    struct Case {
        const char* name;
        const char* point;  // where the start runs out of memory: "open", or an allocation point
        bool cancelFirst;   // the host cancels before it starts again
    };
    const Case cases[] = {
        {"opening the sound", "open", false},
        {"building the session", "session", false},
        {"building the session, then a cancel", "session", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both hooks hold this flag by reference. Clearing it later lets the same controller
        // through its second start.
        bool failing = true;
        EncodeController::Options options;
        options.openAudio = [&](const std::filesystem::path& input) {
            if (failing && std::string_view(c.point) == "open") throw std::bad_alloc();
            return AudioSourceOpener::open(input);
        };
        // Called with the name of each allocation point; only the one named by the case throws,
        // and the others pass.
        options.allocating = [&](std::string_view point) {
            if (failing && point == c.point) throw std::bad_alloc();
        };
        Exporter exporter(std::move(options));
        const auto tone = testsupport::makeTone(exporter.dir.file("tone.wav"), 0.2, 48000, 2);
        auto settings = movieSettings(exporter.dir.file("movie.mov"));
        settings.audio = AudioTrackSettings{tone, AudioTrackCodec::aac, AudioTrackSettings::kDefaultBitrate};

        // The exception has to reach the caller as it is, not turned into a failure status.
        EXPECT_THROW(exporter.controller->start("s1", settings), std::bad_alloc);
        EXPECT_EQ(exporter.controller->session(), nullptr);
        EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"tone.wav"});
        // A cancel with nothing running must not be remembered, or the start that follows would
        // end as cancelled.
        if (c.cancelFirst) exporter.controller->cancel();
        failing = false;
        ASSERT_EQ(text(exporter.controller->start("s2", settings)), "ok");
        exporter.controller->cancel();
        EXPECT_EQ(entries(exporter.dir.path()), std::vector<std::string>{"tone.wav"});
    }

    EncodeController::Options options;
    options.allocating = [](std::string_view point) {
        if (point == "progress") throw std::bad_alloc();
    };
    Exporter exporter(std::move(options));
    auto settings = movieSettings(exporter.dir.file("movie.mov"));
    settings.video.frames = 3;
    ASSERT_EQ(text(exporter.controller->start("s1", settings)), "ok");
    exporter.host.writeFrames(0, 3);
    const EncodeOutcome outcome = exporter.controller->awaitFinish(exporter.controller->session());
    ASSERT_TRUE(outcome.ok()) << text(outcome);
    EXPECT_EQ(outcome->frames, 3);
    // Three frames were encoded, yet no line was written: each progress event was dropped, and
    // nothing else reports through the messenger here.
    EXPECT_EQ(exporter.lines->lines(), std::vector<std::string>{});
}

TEST(EncodeController, RefusedStartsLeaveItIdle) {
    struct Case {
        const char* name;
        std::string output;      // in the test's folder
        const char* audioInput;  // in the test's folder; null for no sound
        bool refuseStart;        // the writer will not start
        std::string expected;    // with <dir> for the test's folder
        int nameRefusal = 0;     // the folder refuses names past 100 bytes so (a server behind sshfs)
    };
    const std::string refusedName = std::string(97, 'n') + ".mov";  // 101 bytes
    const Case cases[] = {
        {"no output folder", "missing/movie.mov", nullptr, false,
         "The folder for output does not exist: <dir>/missing"},
        {"no audio input", "movie.mov", "none.wav", false, "audio.input not found: <dir>/none.wav"},
        {"audio input is a folder", "movie.mov", "folder", false, "audio.input not found: <dir>/folder"},
        {"audio input unreadable", "movie.mov", "notes.txt", false,
         "Could not read the audio in <dir>/notes.txt"},
        {"writer will not start", "movie.mov", nullptr, true,
         "Writing the movie failed: the writer would not start."},
        {"name the folder refuses", refusedName, nullptr, false,
         "The output file \"<dir>/" + refusedName + "\" has a name its folder refuses: Bad message.",
         EBADMSG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeController::Options options;
        options.writer.testHooks.refuseStart = c.refuseStart;
        Exporter exporter(std::move(options));
        const auto& dir = exporter.dir.path();
        // The folder and the text file serve as the unusable audio inputs of two cases. They are
        // made for every case, so the final listing is the same throughout.
        std::filesystem::create_directory(dir / "folder");
        { std::ofstream(dir / "notes.txt") << "not a sound"; }
        auto settings = movieSettings(dir / c.output);
        if (c.audioInput)
            settings.audio = AudioTrackSettings{dir / c.audioInput, AudioTrackCodec::aac, 192000};

        std::string expected = c.expected;
        // 5 is the length of "<dir>". Only the first occurrence is replaced, so an expected text
        // may name the folder once at most.
        if (const size_t at = expected.find("<dir>"); at != std::string::npos)
            expected.replace(at, 5, dir.string());
        // The hooks are set through a free function and not on this exporter, so they would carry
        // over into later cases. The limit of 100 is one byte less than the 101 of `refusedName`.
        if (c.nameRefusal)
            foundation::setNameLimitTestHooks(
                {.statedLimit = {},
                 .takenLimit = [](const std::filesystem::path&) { return size_t(100); },
                 .refusal = c.nameRefusal});
        // The audio reader's own reason follows the sentence's start.
        const std::string got = text(exporter.controller->start("s1", settings));
        // Cleared before the first check, with the start's answer already stored in `got`.
        foundation::setNameLimitTestHooks({});
        EXPECT_EQ(got.substr(0, expected.size()), expected);
        EXPECT_NE(got, "ok");
        EXPECT_EQ(exporter.controller->session(), nullptr);
        // Catches a partial file left by a writer that would not start, and a "missing" folder
        // created on the way.
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"folder", "notes.txt"}));
    }
}

}  // namespace
}  // namespace kiv::exporter
