// One encode from frames on a socket pair: the frame count against what arrived, the idle timeout,
// cancelling, a failing writer, progress, the writer's refusals, the sound track's length, and never
// a partial file left behind.
#include "kiv/exporter/encode/encode_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "encode_session_harness.hpp"
#include "kiv/exporter/audio/audio_source_opener.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::exporter {
namespace {

using namespace encodetest;
using testsupport::TempDir;

// In seconds. Short enough that the case ended by silence costs the suite little; a test that must
// show something other than this timeout ended the encode passes 30 instead.
constexpr double kSessionIdleTimeout = 0.3;

// Collects the counts a session reports. The mutex is there because the session may report from a
// thread other than the test's.
struct Progress {
    std::mutex mutex;
    std::vector<int64_t> counts;

    // The callback holds a plain pointer to this object, so a Progress must outlive its session.
    // The tests declare it first, which makes it the later of the two to be destroyed.
    EncodeSession::ProgressCallback callback() {
        return [this](int64_t frames) {
            std::lock_guard lock(mutex);
            counts.push_back(frames);
        };
    }
    // Hands out a copy made under the lock, so an assertion compares one settled list even if a
    // report comes in meanwhile.
    std::vector<int64_t> taken() {
        std::lock_guard lock(mutex);
        return counts;
    }
};

// Builds a session that is expected to be accepted. A refusal is recorded with EXPECT, since
// ASSERT cannot be used in a function that returns a value, and the result is then null.
std::shared_ptr<EncodeSession> makeSession(const FrameHost& host, const EncodeSettings& settings,
                                           Progress* progress = nullptr,
                                           double idleTimeout = kSessionIdleTimeout,
                                           media::MovieWriterTestHooks hooks = {},
                                           std::unique_ptr<AudioSource> audio = nullptr) {
    // Without a Progress the session still gets a callable, one that ignores the count.
    auto made = EncodeSession::make(
        "e1", settings, host.pipe(), idleTimeout, std::move(audio),
        progress ? progress->callback() : [](int64_t) {}, softwareWriter(hooks));
    EXPECT_TRUE(made.ok()) << made.error().description();
    return made ? std::move(made).value() : nullptr;
}

// Folds success and failure into one string, so a table can hold either as its expected value and
// a mismatch prints the real error.
std::string outcomeText(const EncodeOutcome& outcome) {
    return outcome ? "ok" : outcome.error().description();
}

// The pump has read every frame and is waiting without a count when the target arrives, so the
// target alone has to end the encode.
TEST(EncodeSession, CountAfterTheFramesFinishesTheMovie) {
    TempDir dir;
    FrameHost host;
    const auto settings = movieSettings(dir.file("movie.mov"));
    auto session = makeSession(host, settings, nullptr, 30);
    ASSERT_TRUE(session->begin().ok());
    // While the encode runs, the folder holds just a hidden working file; the requested name must
    // not appear before the movie is complete.
    EXPECT_TRUE(entries(dir.path()).size() == 1 && entries(dir.path())[0].starts_with(".movie."));

    host.writeFrames(0, 4);
    ASSERT_TRUE(host.waitUntilRead());
    // Taken after the frames were read, so the measured time covers the reaction to the count and
    // the finishing, not the delivery of frames.
    const auto asked = std::chrono::steady_clock::now();
    session->setTarget(4);
    const EncodeOutcome outcome = session->outcome();
    ASSERT_TRUE(outcome.ok()) << outcomeText(outcome);
    // The pump notices the count at its next 50 ms poll, not at the long idle timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_EQ(outcome->output, settings.output.string());
    EXPECT_EQ(outcome->frames, 4);
    // The default test rate is 30000/1001, so four frames last 4 × 1001 / 30000, about 0.1335
    // seconds.
    EXPECT_DOUBLE_EQ(outcome->durationSeconds, 4.0 * 1001 / 30000);
    // The working file has become the movie: one entry, under the final name.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"movie.mov"});

    auto reader = media::MovieReader::open(settings.output);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    const auto video = reader->tracks(media::MediaType::video);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].sampleCount(), 4);
    // At 30000 units per second a frame lasts exactly 1001 units, so frame times need no rounding.
    EXPECT_EQ(video[0].naturalTimeScale(), 30000);
}

// Here the count is known before the first frame, so the third frame itself completes the encode
// and no later signal is needed.
TEST(EncodeSession, CountFirstEndsRightAfterTheLastFrame) {
    TempDir dir;
    FrameHost host;
    Progress progress;
    auto session = makeSession(host, movieSettings(dir.file("movie.mov")), &progress, 30);
    // The target may be set before begin(); the session has to remember it until the pump runs.
    session->setTarget(3);
    ASSERT_TRUE(session->begin().ok());
    const auto sent = std::chrono::steady_clock::now();
    host.writeFrames(0, 3);
    const EncodeOutcome outcome = session->outcome();
    ASSERT_TRUE(outcome.ok()) << outcomeText(outcome);
    // The idle timeout is 30 seconds, so ending within five shows that the session did not wait
    // for silence.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
    EXPECT_EQ(outcome->frames, 3);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"movie.mov"});
    // The last event carries the final count.
    ASSERT_FALSE(progress.taken().empty());
    // Just the first and last reports are pinned down; how many come in between is left open.
    EXPECT_EQ(progress.taken().front(), 1);
    EXPECT_EQ(progress.taken().back(), 3);
}

TEST(EncodeSession, OneFrameMovieReportsTwice) {
    TempDir dir;
    FrameHost host;
    Progress progress;
    auto session = makeSession(host, movieSettings(dir.file("one.mov")), &progress);
    session->setTarget(1);
    ASSERT_TRUE(session->begin().ok());
    host.writeFrames(0, 1);
    ASSERT_TRUE(session->outcome().ok());
    // The closing report is sent even though the count has not changed since the first one, so a
    // single frame yields 1 twice.
    EXPECT_EQ(progress.taken(), (std::vector<int64_t>{1, 1}));
}

// How the frames that arrived compare with the count the host announced.
TEST(EncodeSession, ChecksTheCountAgainstWhatArrived) {
    // One delivery and one announced count. The flags choose whether the count comes before or
    // after the bytes and whether the host then closes its end.
    struct Case {
        const char* name;
        bool countFirst;  // announced before the frames, else once they have been read
        int wholeFrames;
        size_t partBytes;  // of one further frame
        bool closeAfter;   // the host closes the pipe after writing
        int64_t count;
        std::string expected;  // "ok" for a finished movie
    };
    // Bytes beyond the announced count are an error even when they do not make up a whole frame:
    // two frames plus 100 bytes against a count of 2 gives "more arrived". Closing inside a frame
    // is reported as such rather than as missing frames, and the frame is numbered from zero:
    // after whole frames 0 and 1, the broken one is frame 2.
    const Case cases[] = {
        {"extra frame read before the count", false, 3, 0, false, 2, "Expected 2 frames but more arrived."},
        {"extra frame waiting at the count", true, 3, 0, false, 2, "Expected 2 frames but more arrived."},
        {"part of a frame waiting at the count", true, 2, 100, false, 2,
         "Expected 2 frames but more arrived."},
        {"part of a frame read before the count", false, 2, 100, false, 2,
         "Expected 2 frames but more arrived."},
        {"silence with frames missing", true, 1, 0, false, 3, "Expected 3 frames but only 1 arrived."},
        {"closed after the last frame", false, 2, 0, true, 2, "ok"},
        {"closed with frames missing", false, 2, 0, true, 4, "Expected 4 frames but only 2 arrived."},
        {"closed after more than announced", false, 3, 0, true, 2, "Expected 2 frames but more arrived."},
        {"closed partway through a frame", false, 2, 500, true, 4,
         "The frame pipe closed partway through frame 2."},
    };
    // Every case gets its own folder and socket pair, so neither files nor unread bytes carry over
    // to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FrameHost host;
        auto session = makeSession(host, movieSettings(dir.file("movie.mov")));
        // Written before the pump starts, so the bytes all wait in the pipe together.
        if (c.countFirst) session->setTarget(c.count);
        host.writeFramesAndPart(c.wholeFrames, c.partBytes);
        // Bytes written before the close can still be read from the socket; the reader meets the
        // end of the stream after them.
        if (c.closeAfter) host.close();
        // Started before begin(), so the interval includes the whole silent wait and can be held
        // against the timeout as a lower bound.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(session->begin().ok());
        // Waiting here makes the count arrive after the bytes were taken in, so the session must
        // compare it with frames it already has.
        if (!c.countFirst) {
            ASSERT_TRUE(host.waitUntilRead());
            session->setTarget(c.count);
        }
        const EncodeOutcome outcome = session->outcome();
        EXPECT_EQ(outcomeText(outcome), c.expected);
        // The prefix picks out the one case that ends by silence. It must not give up before the
        // idle timeout has passed; the other cases may end sooner.
        if (c.expected.starts_with("Expected 3 frames but only")) {
            EXPECT_GE(std::chrono::steady_clock::now() - started,
                      std::chrono::duration<double>(kSessionIdleTimeout));
        }
        // A finished encode leaves the movie and nothing else; a failed one leaves an empty
        // folder, with the working file gone too.
        EXPECT_EQ(entries(dir.path()),
                  outcome ? std::vector<std::string>{"movie.mov"} : std::vector<std::string>{});
    }
}

TEST(EncodeSession, WaitsForACountWithoutLimitAndStopsOnCancel) {
    TempDir dir;
    FrameHost host;
    auto session = makeSession(host, movieSettings(dir.file("movie.mov")));
    ASSERT_TRUE(session->begin().ok());
    // Shared with the callback, which keeps the completion alive even if a failed assertion leaves
    // the test before the encode ends.
    auto ended = std::make_shared<foundation::Completion<std::string>>();
    // The callback form does not block, so the test can observe that the encode has not ended yet.
    session->outcome([ended](const EncodeOutcome& outcome) { ended->resolve(outcomeText(outcome)); });
    host.writeFrames(0, 2);
    ASSERT_TRUE(host.waitUntilRead());
    // Without a count the idle timeout does not apply: twice its length goes by without an end.
    EXPECT_EQ(ended->waitFor(std::chrono::milliseconds(int(kSessionIdleTimeout * 2000))), std::nullopt);
    // Cancelling is a request; the end is reported through the outcome callback. The ten seconds
    // below are a ceiling, not an expected delay.
    session->requestCancel();
    EXPECT_EQ(ended->waitFor(std::chrono::seconds(10)),
              std::optional<std::string>("The encode was cancelled."));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(EncodeSession, ADescriptorThatGoesAwayFailsTheRead) {
    TempDir dir;
    FrameHost host;
    // A long idle timeout: only the failed read can end this encode.
    auto session = makeSession(host, movieSettings(dir.file("movie.mov")), nullptr, 30);
    ASSERT_TRUE(session->begin().ok());
    host.writeFrames(0, 1);
    // The first frame is taken in before the descriptor goes away, so the failure meets an encode
    // already under way.
    ASSERT_TRUE(host.waitUntilRead());
    host.closeExporterEnd();
    // Two frames announced and one delivered: the session still has to read, and that read reports
    // the system's text for a closed descriptor.
    session->setTarget(2);
    EXPECT_EQ(outcomeText(session->outcome()), "Reading frames from fd 3 failed: Bad file descriptor");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(EncodeSession, WriterFailureDrainsThePipeUntilTheHostAsks) {
    TempDir dir;
    FrameHost host;
    // ProRes hands each picture to the file at once, so the failure comes while frames still flow.
    auto session = makeSession(host, movieSettings(dir.file("movie.mov"), {30, 1}, VideoCodec::prores422),
                               nullptr, 30, {.failAfterVideoFrames = 1});
    ASSERT_TRUE(session->begin().ok());
    // Far more than the socket holds: this returns only because the failed encode keeps reading.
    std::thread writer([&] { host.writeFrames(0, 60); });
    // If the failed session stopped reading, the writing thread would block on a full socket and
    // this join would hang instead of failing an assertion.
    writer.join();
    // The target matches what was sent, so no count mismatch can hide the writer's error, which
    // arose back at the first picture.
    session->setTarget(60);
    EXPECT_EQ(outcomeText(session->outcome()),
              "Writing the movie failed: The test hook stopped the movie after 1 pictures.");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(EncodeSession, TheWritersRefusals) {
    // Each case fails at one stage, and the one string that is set names it. A refusal at make or
    // begin ends the case there, so the later fields stay null.
    struct Case {
        const char* name;
        media::MovieWriterTestHooks hooks;
        const char* atMake;   // the construction's error, or null
        const char* atBegin;  // begin()'s error, or null
        const char* outcome;  // the encode's error, or null
    };
    const Case cases[] = {
        {"settings",
         {.refuseSettings = true},
         "This Mac cannot write h264 at 64x48 into mov.",
         nullptr,
         nullptr},
        {"input", {.refuseInputs = true}, "The mov writer would not take a h264 track.", nullptr, nullptr},
        {"encoder",
         {.refuseEncoders = true},
         "The video settings were refused: The test hook refused the video encoder.",
         nullptr,
         nullptr},
        {"start",
         {.refuseStart = true},
         nullptr,
         "Writing the movie failed: the writer would not start.",
         nullptr},
        {"finish",
         {.failFinishing = true},
         nullptr,
         nullptr,
         "Writing the movie failed: The test hook stopped the movie before its end."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FrameHost host;
        // Calls make directly because makeSession treats a refusal as a test failure.
        auto made = EncodeSession::make(
            "e1", movieSettings(dir.file("movie.mov")), host.pipe(), kSessionIdleTimeout, nullptr,
            [](int64_t) {}, softwareWriter(c.hooks));
        if (c.atMake) {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.error().description(), c.atMake);
        } else {
            ASSERT_TRUE(made.ok()) << made.error().description();
            auto session = std::move(made).value();
            const EncodeStatus begun = session->begin();
            if (c.atBegin) {
                ASSERT_FALSE(begun.ok());
                EXPECT_EQ(begun.error().description(), c.atBegin);
            } else {
                ASSERT_TRUE(begun.ok());
                // Count and frames agree, so the encode gets as far as finishing, which is where
                // the hook makes it fail.
                session->setTarget(2);
                host.writeFrames(0, 2);
                EXPECT_EQ(outcomeText(session->outcome()), c.outcome);
            }
        }
        // Checked after every stage: a session refused before its first frame must leave the
        // folder as empty as one that failed at the end.
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    }
}

TEST(EncodeSession, AFailedMoveKeepsWhatIsAtTheOutput) {
    TempDir dir;
    FrameHost host;
    // A folder at the output's path cannot be replaced by the movie.
    const auto output = dir.file("movie.mov");
    // begin() still succeeds with the folder in place; the refusal comes when the finished movie
    // should take over the path.
    std::filesystem::create_directory(output);
    { std::ofstream(output / "keep.txt") << "x"; }
    auto session = makeSession(host, movieSettings(output));
    session->setTarget(1);
    ASSERT_TRUE(session->begin().ok());
    host.writeFrames(0, 1);
    EXPECT_EQ(outcomeText(session->outcome()),
              "Writing the movie failed: The output file \"" + output.string() + "\" is not a regular file.");
    // The one entry is the folder itself, so the working file was removed although the move
    // failed.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"movie.mov"});
    EXPECT_EQ(entries(output), std::vector<std::string>{"keep.txt"});
}

// The sound track ends exactly with the picture: a longer input is cut, a shorter one padded.
TEST(EncodeSession, SoundEndsWithThePicture) {
    // Both cases share this folder under different names, so the listing at the end covers the
    // leftovers of both.
    TempDir dir;
    struct Case {
        const char* name;
        double toneSeconds;
    };
    // The picture lasts 15 / 30 = 0.5 seconds, which lies between the two tone lengths.
    for (const Case& c : {Case{"longer", 1.5}, Case{"shorter", 0.2}}) {
        SCOPED_TRACE(c.name);
        const auto tone =
            testsupport::makeTone(dir.file(std::string(c.name) + ".wav"), c.toneSeconds, 44100, 2);
        auto settings = movieSettings(dir.file(std::string(c.name) + ".mov"), {30, 1});
        // PCM returns the samples as written, which is what allows an exact frame count and exact
        // zeros in the padding; a lossy codec would allow neither.
        settings.audio = AudioTrackSettings{tone, AudioTrackCodec::pcm, AudioTrackSettings::kDefaultBitrate};
        auto source = AudioSourceOpener::open(tone);
        ASSERT_TRUE(source.ok()) << source.error().message;
        FrameHost host;
        auto session =
            makeSession(host, settings, nullptr, kSessionIdleTimeout, {}, std::move(source).value());
        ASSERT_TRUE(session->begin().ok());
        host.writeFrames(0, 15);
        ASSERT_TRUE(host.waitUntilRead());
        session->setTarget(15);
        const EncodeOutcome outcome = session->outcome();
        ASSERT_TRUE(outcome.ok()) << outcomeText(outcome);

        auto opened = media::AudioReader::open(settings.output);
        ASSERT_TRUE(opened.ok()) << opened.error().reason;
        auto& sound = *opened.value();
        std::vector<float> left(4096), right(4096);
        float* planes[] = {left.data(), right.data()};
        int64_t frames = 0;
        float lastLevel = 0;
        for (;;) {
            auto got = sound.read(planes, 4096);
            ASSERT_TRUE(got.ok());
            if (*got == 0) break;
            frames += int64_t(*got);
            // Reset for each block, so after the loop it holds the peak of the last 64 frames of
            // the final block, or of the whole block if that is shorter.
            lastLevel = 0;
            for (size_t i = *got > 64 ? *got - 64 : 0; i < *got; ++i)
                lastLevel = std::max(lastLevel, std::fabs(left[i]));
        }
        EXPECT_EQ(frames, 22050);  // 15 frames at 30 per second
        // The short tone ends at sample 0.2 × 44100 = 8820 and the rest must be pure silence. The
        // long one is cut in mid-tone, so its end must still sound.
        if (c.toneSeconds < 0.5) {
            EXPECT_EQ(lastLevel, 0.0f);
        } else {
            EXPECT_GT(lastLevel, 0.0f);
        }
    }
    // The input files are still there, and no working file remains beside the movies.
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"longer.mov", "longer.wav", "shorter.mov", "shorter.wav"}));
}

}  // namespace
}  // namespace kiv::exporter
