// The camera engine's recording logic on the fake session and virtual time: which configurations
// are applied again, how starts and stops settle (watchdogs, early and clean finishes) and which
// frame format a signal check asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using capture::CameraFormat;
using foundation::Error;
using foundation::fourCharCode;
using foundation::MediaTime;

// Compared with the engine's messages word for word, so a change of wording there has to be made
// here too.
const std::string kDidNotStart = "The camera did not start recording. Another app may be using it.";
const std::string kEndedEarly = "The camera stopped recording before the take ended.";
// Fits the one format of the fixture's cameras, 1280 by 720 at 1 to 30 fps; 30 is the upper end
// and still counts.
const CameraRecordingSettings k720Settings{CameraQuality::hd720, 30, CameraCodec::h264};

// Callers drop the returned task, so the outcome is their only sign that it ended. It is held by
// reference and must outlive the task, while the task itself is taken by value and lives in the
// coroutine.
template <class T>
ui::Task<> keep(ui::Task<T> task, std::optional<T>& outcome) {
    outcome.emplace(co_await std::move(task));
}

std::string describe(const SessionCameraRecorder::Outcome& outcome) {
    return outcome ? "ok" : description(outcome.error());
}

// Drives the engine with two separate clocks. Watchdogs run on the virtual scheduler and fire only
// when a test advances it, while coroutines and callbacks need real turns of the main loop, which
// the helpers below make. The fake output does not report by itself here: tests call its observer
// through reportStart and reportFinish.
class CameraRecorderTest : public ::testing::Test {
  protected:
    CameraRecorderTest() {
        const CameraFormat format{fourCharCode("420v"), 1280, 720, {{1, 30}}};
        // The identifiers are chosen to collide when joined with colons: "a:b" with "c" and "a"
        // with "b:c" both give "a:b:c".
        for (const char* id : {"cam", "a", "a:b"})
            devices_->addCamera({id, id, "synthetic", {format}, format, {}});
        for (const char* id : {"mic", "c", "b:c", "none"}) devices_->addMicrophone(id);
        probe_.folder = dir_.path();
    }

    // Runs a task of the engine to its end, turning the main loop meanwhile.
    template <class T>
    T run(ui::Task<T> task) {
        std::optional<T> outcome;
        keep(std::move(task), outcome);
        EXPECT_TRUE(ui::processEventsUntil([&] { return outcome.has_value(); }, 10s));
        return std::move(*outcome);
    }
    // A task without a result has nothing to store, so a flag marks its end. The lambda captures
    // nothing and takes both values as parameters, because captures would vanish with the
    // temporary lambda while the coroutine may still be suspended.
    void run(ui::Task<> task) {
        bool done = false;
        [](ui::Task<> inner, bool& flag) -> ui::Task<> {
            co_await std::move(inner);
            flag = true;
        }(std::move(task), done);
        EXPECT_TRUE(ui::processEventsUntil([&] { return done; }, 10s));
    }
    // Only camera, microphone and force vary between calls; the settings are fixed, so a repeated
    // call with the same identifiers is the same configuration.
    std::string configure(const std::string& camera, std::optional<std::string> microphone,
                          bool force = false) {
        return describe(run(recorder_.configure(camera, std::move(microphone), k720Settings, force)));
    }

    // Starts a recording and leaves it waiting for the output's start.
    std::optional<SessionCameraRecorder::Outcome>& beginStart(const std::string& name = "camera-1.mov") {
        // The outcome goes to starting_. A test that starts twice must reset it first, or settle
        // would return the earlier outcome at once.
        keep(recorder_.start(dir_.file(name)), starting_);
        // Started once its watchdog runs.
        EXPECT_TRUE(ui::processEventsUntil([&] { return scheduler_.pendingTimers() > 0; }, 5s));
        return starting_;
    }
    std::optional<SessionCameraRecorder::Outcome>& beginStop() {
        keep(recorder_.stop(), stopping_);
        // A stop either arms a watchdog and waits for the finish, or settles without one when
        // nothing is left to wait for; either ends this wait.
        ui::processEventsUntil([&] { return scheduler_.pendingTimers() > 0 || stopping_.has_value(); }, 5s);
        return stopping_;
    }
    // The outcome once it is there; "pending" when it is still missing after a short while.
    std::string settle(std::optional<SessionCameraRecorder::Outcome>& outcome) {
        // These are real milliseconds. Virtual time stands still meanwhile, so settling cannot
        // make a watchdog fire.
        ui::processEventsUntil([&] { return outcome.has_value(); }, 300ms);
        return outcome ? describe(*outcome) : "pending";
    }
    // Plays the output's callback for a recording that began at the given second of the host
    // clock. It does not turn the main loop; the settle that follows does.
    void reportStart(double seconds = 1) {
        output().observer()->recordingStarted(output().recordingFile(), MediaTime::fromSeconds(seconds, 600));
    }
    // The callback reaches the engine on a later turn of the main loop.
    void reportFinish(std::optional<Error> error = std::nullopt, bool finishedSuccessfully = false) {
        output().observer()->recordingFinished(output().recordingFile(), error, finishedSuccessfully);
        ui::processEventsFor(20ms);
    }
    capture::FakeMovieFileOutput& output() {
        // The fake session makes fake outputs, so the cast holds as long as the engine gets its
        // output from session_.
        return static_cast<capture::FakeMovieFileOutput&>(*recorder_.output());
    }

    testsupport::TempDir dir_;
    CameraEncoderProbe probe_;
    ui::VirtualScheduler scheduler_;
    std::shared_ptr<capture::FakeCaptureDeviceDirectory> devices_ =
        std::make_shared<capture::FakeCaptureDeviceDirectory>();
    std::shared_ptr<capture::FakeCaptureSession> session_ = std::make_shared<capture::FakeCaptureSession>();
    // Declared after the session, devices, scheduler and probe because it is built from them:
    // members are initialised in the order of declaration and destroyed in reverse.
    SessionCameraRecorder recorder_{session_, devices_, scheduler_, probe_};
    std::optional<SessionCameraRecorder::Outcome> starting_;
    std::optional<SessionCameraRecorder::Outcome> stopping_;
};

// Counts commits to see whether a configuration was really applied: an equal one is skipped unless
// forced, and a failure or a shutdown makes the next one count as new.
TEST_F(CameraRecorderTest, ConfigureAppliesAgainOnlyWhatDiffers) {
    // Each application commits one batch of session changes.
    EXPECT_EQ(configure("cam", "mic"), "ok");
    EXPECT_EQ(session_->commits(), 1);
    EXPECT_EQ(configure("cam", "mic"), "ok");
    EXPECT_EQ(session_->commits(), 1);
    EXPECT_EQ(configure("cam", "mic", true), "ok");
    EXPECT_EQ(session_->commits(), 2);

    // A failure forgets what was applied.
    EXPECT_EQ(configure("gone", "mic"), "The selected camera is unavailable.");
    EXPECT_EQ(configure("cam", "mic"), "ok");
    // From 2 to 3, not 4: the unknown camera was refused before any batch, and the retry was
    // applied although the same pair had worked before.
    EXPECT_EQ(session_->commits(), 3);

    // Shutdown stops the session and also forgets the configuration, so the same one is applied
    // afresh.
    run(recorder_.shutdown());
    EXPECT_FALSE(session_->isRunning());
    EXPECT_EQ(configure("cam", "mic"), "ok");
    EXPECT_EQ(session_->commits(), 4);

    // Identifiers that would join to the same text are still different configurations, and so are
    // no microphone and a microphone called "none".
    EXPECT_EQ(configure("a:b", "c"), "ok");
    EXPECT_EQ(configure("a", "b:c"), "ok");
    EXPECT_EQ(session_->commits(), 6);
    EXPECT_EQ(configure("a", std::nullopt), "ok");
    EXPECT_EQ(configure("a", "none"), "ok");
    EXPECT_EQ(session_->commits(), 8);
    // The text writes a missing microphone as "none", the same as one with that name. It therefore
    // cannot serve to compare configurations; the fields must.
    EXPECT_EQ(
        (CameraConfigurationSignature{"cam", std::nullopt, {CameraQuality::hd1080, 30, CameraCodec::h264}}
             .text()),
        "cam:none:hd1080:30:h264");
}

// Neither start nor stop settles on the call to the output alone; each waits for the matching
// callback. No configuration is applied here, and starting still sets the session running.
TEST_F(CameraRecorderTest, RecordingStartsAndStopsWithTheOutputsCallbacks) {
    auto& started = beginStart();
    EXPECT_TRUE(session_->isRunning());
    EXPECT_EQ(output().recordingFile(), dir_.file("camera-1.mov"));
    EXPECT_EQ(settle(started), "pending");
    reportStart();
    EXPECT_EQ(settle(started), "ok");
    EXPECT_TRUE(recorder_.startedAt());
    ASSERT_TRUE(recorder_.startedHostSeconds());
    // reportStart's default time of 1 second comes back unchanged.
    EXPECT_NEAR(*recorder_.startedHostSeconds(), 1, 1e-6);  // the fake's clock is the host clock

    auto& stopped = beginStop();
    // The output is told to stop right away, while the outcome still waits for the finish.
    EXPECT_FALSE(output().isRecording());
    EXPECT_EQ(settle(stopped), "pending");
    reportFinish();
    EXPECT_EQ(settle(stopped), "ok");  // not configured: nothing to verify
    EXPECT_EQ(recorder_.recordingURL(), dir_.file("camera-1.mov"));
}

// With nothing recorded there is no movie to verify, even on a configured engine. endRecording
// succeeds with false, meaning that there was no recording to end, which is not an error.
TEST_F(CameraRecorderTest, StopWithoutARecordingReturnsAtOnce) {
    EXPECT_EQ(configure("cam", std::nullopt), "ok");
    EXPECT_EQ(describe(run(recorder_.stop())), "ok");
    auto ended = run(recorder_.endRecording());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
}

// The watchdog allows eight seconds, reached here as 7.9 + 0.1. The failure is remembered, so the
// later stop gives the same message.
TEST_F(CameraRecorderTest, CameraThatNeverStartsFailsStartAndStopAndIsToldToStop) {
    auto& started = beginStart();
    scheduler_.advance(7.9);
    EXPECT_EQ(settle(started), "pending");
    scheduler_.advance(0.1);
    EXPECT_EQ(settle(started), kDidNotStart);

    // A start that comes late only notes its times.
    reportStart(2);
    // The late callback must not turn the failed start into a success, as the stop below shows.
    ui::processEventsFor(20ms);
    EXPECT_TRUE(recorder_.startedAt());

    auto& stopped = beginStop();
    EXPECT_EQ(settle(stopped), kDidNotStart);
    // The output may have begun after all, so stop has to end it although the start failed.
    EXPECT_FALSE(output().isRecording());
}

// The stop gets a watchdog of its own, again eight seconds, which fails it when the output has
// stopped but no finish is reported.
TEST_F(CameraRecorderTest, FinishThatNeverComesFailsStopAfterEightSeconds) {
    auto& started = beginStart();
    reportStart();
    EXPECT_EQ(settle(started), "ok");
    auto& stopped = beginStop();
    scheduler_.advance(7.9);
    EXPECT_EQ(settle(stopped), "pending");
    scheduler_.advance(0.1);
    EXPECT_EQ(settle(stopped), SessionCameraRecorder::kDidNotFinish);
}

// When the watchdog runs out, the engine looks at whether the output is still finishing its movie,
// and if so waits another round. Three rounds without a failure show that the wait is renewed each
// time, not just once.
TEST_F(CameraRecorderTest, AMovieStillBeingFinishedIsWaitedForPastTheWatchdog) {
    auto& started = beginStart();
    reportStart();
    EXPECT_EQ(settle(started), "ok");
    output().finishesSlowly = true;
    auto& stopped = beginStop();
    for (int looks = 0; looks < 3; ++looks) {
        scheduler_.advance(SessionCameraRecorder::kWatchdogSeconds);
        EXPECT_EQ(settle(stopped), "pending");
    }
    // Ending the slow finish on the fake sends no callback in this test's setup, so the finish is
    // reported by hand.
    output().finishSlowRecording();
    reportFinish();
    EXPECT_EQ(settle(stopped), "ok");
}

TEST_F(CameraRecorderTest, AMovieThatCannotBeWrittenIsReportedForTheRunningRecordingOnly) {
    std::vector<std::string> failures;
    recorder_.onWriteFailure = [&](const Error& error) { failures.push_back(error.message); };
    auto& first = beginStart("camera-1.mov");
    reportStart();
    EXPECT_EQ(settle(first), "ok");
    // Keeps the first recording's observer past its end, to play a callback that arrives while the
    // second is running.
    const auto earlier = output().observer();
    output().stopRecording();
    reportFinish();
    EXPECT_EQ(settle(beginStop()), "ok");

    // Clears the outcomes of the first recording, which settle would otherwise take for those of
    // the second.
    starting_.reset();
    stopping_.reset();
    auto& second = beginStart("camera-2.mov");
    reportStart();
    EXPECT_EQ(settle(second), "ok");
    // Of the two failures only the second belongs to the running recording, so the list must hold
    // that one alone.
    earlier->writingFailed(dir_.file("camera-1.mov"), Error{"Late."});
    output().observer()->writingFailed(output().recordingFile(), Error{"No space left on device."});
    ui::processEventsFor(20ms);
    EXPECT_EQ(failures, std::vector<std::string>{"No space left on device."});
}

// Shows how a finish that comes before the stop is judged. An error counts only if the output did
// not also report success, and a finish before the start fails the start.
TEST_F(CameraRecorderTest, FinishesSettleStartAndStop) {
    struct Case {
        const char* name;
        bool startFirst;
        std::optional<Error> error;
        bool finishedSuccessfully;
        std::string start;
        std::string stop;
    };
    // In the first case the start fails for ending early while the stop is fine, since no error
    // was given. In the third, "Interrupted." comes with success, so the movie counts as complete;
    // in the fourth the same error without success fails the stop.
    const std::vector<Case> cases{
        {"finish before start", false, std::nullopt, false, kEndedEarly, "ok"},
        {"failure before start", false, Error{"Disk full."}, false, "Disk full.", "Disk full."},
        {"clean finish with an error", true, Error{"Interrupted."}, true, "ok", "ok"},
        {"failed finish", true, Error{"Interrupted."}, false, "ok", "Interrupted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        starting_.reset();
        stopping_.reset();
        auto& started = beginStart();
        if (c.startFirst) reportStart();
        reportFinish(c.error, c.finishedSuccessfully);
        EXPECT_EQ(settle(started), c.start);
        // reportFinish only calls the observer, so the fake must be stopped separately for the
        // engine to find an output that no longer records.
        output().stopRecording();
        EXPECT_EQ(settle(beginStop()), c.stop);
    }
}

// A recording asked to wait is prepared on the output at once, so that its encoders open while it
// waits, and let begin only once the wait is over; the output's start settles it as ever.
TEST_F(CameraRecorderTest, ARecordingThatWaitsIsPreparedAtOnceAndBegunAfterTheWait) {
    const auto over = std::make_shared<RecordingCompletion>();
    // The completion is passed as a parameter so that the coroutine keeps its own hold on it; a
    // capture would belong to the lambda.
    auto wait = [](std::shared_ptr<RecordingCompletion> completion) -> ui::Task<> {
        (void)co_await completion->wait();
    };
    // Calls start directly because beginStart has no way to pass a wait.
    keep(recorder_.start(dir_.file("camera-1.mov"), wait(over)), starting_);
    ASSERT_TRUE(ui::processEventsUntil([&] { return output().isRecording(); }, 5s));
    EXPECT_EQ(output().recordingFile(), dir_.file("camera-1.mov"));
    EXPECT_EQ(settle(starting_), "pending");
    // Prepared but held: the output already counts as recording and has its file, yet may not
    // begin.
    EXPECT_TRUE(output().held);
    // Ending the wait releases the output but does not settle the start; that still takes the
    // output's callback.
    over->resolve(foundation::Status{});
    EXPECT_TRUE(ui::processEventsUntil([&] { return !output().held; }, 5s));
    reportStart();
    EXPECT_EQ(settle(starting_), "ok");
}

// The movie ends when the stop is asked for, not when the engine's queue gets to the output.
TEST_F(CameraRecorderTest, AStopCutsTheMovieAtTheTimeItWasAskedFor) {
    auto& started = beginStart();
    reportStart();
    EXPECT_EQ(settle(started), "ok");
    const MediaTime before = session_->clock()->now();
    std::optional<SessionCameraRecorder::Outcome> stopped;
    // Not beginStop, which turns the main loop before it returns. Here the clock is read
    // immediately before and after the call, so a cut between the two readings must have been
    // taken inside stop itself, before the output was reached.
    keep(recorder_.stop(), stopped);
    const MediaTime asked = session_->clock()->now();
    ui::processEventsUntil([&] { return !output().isRecording(); }, 5s);
    ASSERT_TRUE(output().lastCut);
    EXPECT_GE(*output().lastCut, before);
    EXPECT_LE(*output().lastCut, asked);
    reportFinish();
    EXPECT_EQ(settle(stopped), "ok");
}

// The output stops but no finish is ever reported. The stop then fails at once as ended early,
// without waiting for its watchdog.
TEST_F(CameraRecorderTest, OutputThatStoppedSilentlyEndsEarly) {
    auto& started = beginStart();
    reportStart();
    EXPECT_EQ(settle(started), "ok");
    output().stopRecording();
    EXPECT_EQ(settle(beginStop()), kEndedEarly);
}

TEST_F(CameraRecorderTest, CallbacksOfAnEarlierRecordingChangeNothing) {
    auto& first = beginStart("camera-1.mov");
    reportStart();
    EXPECT_EQ(settle(first), "ok");
    const auto earlier = output().observer();
    output().stopRecording();
    reportFinish();
    EXPECT_EQ(settle(beginStop()), "ok");

    starting_.reset();
    stopping_.reset();
    auto& second = beginStart("camera-2.mov");
    // Sent while the second start is still pending. If the engine took it for the current
    // recording, that start would fail with "Late.".
    earlier->recordingFinished(dir_.file("camera-1.mov"), Error{"Late."}, false);
    ui::processEventsFor(20ms);
    EXPECT_EQ(settle(second), "pending");
    reportStart();
    EXPECT_EQ(settle(second), "ok");
    auto& stopped = beginStop();
    reportFinish();
    EXPECT_EQ(settle(stopped), "ok");
}

// Being configured makes the difference: the same callbacks without a configuration settle the
// stop as "ok", because there are no settings to check the movie against.
TEST_F(CameraRecorderTest, StopVerifiesTheMovieOfAConfiguredRecording) {
    EXPECT_EQ(configure("cam", std::nullopt), "ok");
    auto& started = beginStart();
    reportStart();
    EXPECT_EQ(settle(started), "ok");
    auto& stopped = beginStop();
    reportFinish();
    // The fake output writes no movie, so the check cannot read one.
    EXPECT_NE(settle(stopped), "ok");
}

// The engine's preference decides, not the order offered: {BGRA, 420v} gives 420v although BGRA
// comes first. If none of the three is offered there is no format, even if the camera has another.
TEST(CameraRecorderSignalFormat, PrefersVideoRangeThenFullRangeThenBGRA) {
    const uint32_t v = fourCharCode("420v"), f = fourCharCode("420f"), bgra = fourCharCode("BGRA"),
                   yuyv = fourCharCode("YUYV");
    struct Case {
        std::vector<uint32_t> offered;
        std::optional<uint32_t> chosen;
    };
    for (const Case& c : std::vector<Case>{{{f}, f},
                                           {{bgra, v}, v},
                                           {{yuyv, bgra, f}, f},
                                           {{yuyv, bgra}, bgra},
                                           {{yuyv}, std::nullopt},
                                           {{}, std::nullopt}}) {
        EXPECT_EQ(SessionCameraRecorder::signalPixelFormat(c.offered), c.chosen);
    }
}

// Follows one check from the choice of format to a frame reaching the probe, then its replacement,
// its end and two refusals.
TEST_F(CameraRecorderTest, SignalCheckAttachesOneFrameOutputFeedingTheProbe) {
    session_->framePixelFormats = {fourCharCode("BGRA"), fourCharCode("420f")};
    auto probe = run(recorder_.beginVideoSignalCheck());
    ASSERT_TRUE(probe);
    EXPECT_TRUE(session_->isRunning());
    ASSERT_EQ(session_->outputs().size(), 1u);
    auto frames = std::dynamic_pointer_cast<capture::FakeFrameOutput>(session_->outputs().front());
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->pixelFormat(), fourCharCode("420f"));
    EXPECT_TRUE(frames->discardsLateFrames());
    std::vector<uint8_t> pixels(64 * 48 * 4, 200);
    // 64 by 48 pixels of 4 bytes, so a row takes 256 bytes and the buffer 12288.
    capture::VideoFrameView frame{fourCharCode("BGRA"), {{pixels.data(), 64, 48, 64 * 4, pixels.size()}}};
    EXPECT_TRUE(frames->deliver(frame));
    EXPECT_TRUE(probe->tracker().lastFrameAt);

    // A second check replaces the first.
    ASSERT_TRUE(run(recorder_.beginVideoSignalCheck()));
    EXPECT_EQ(session_->outputs().size(), 1u);
    // The replaced output must also lose its handler, or late frames could still feed the first
    // probe.
    EXPECT_FALSE(frames->hasHandler());
    run(recorder_.endVideoSignalCheck());
    EXPECT_TRUE(session_->outputs().empty());

    // YUYV alone gives no usable format, so the check fails and must leave no output behind.
    session_->framePixelFormats = {fourCharCode("YUYV")};
    EXPECT_FALSE(run(recorder_.beginVideoSignalCheck()));
    EXPECT_TRUE(session_->outputs().empty());
    session_->framePixelFormats = {fourCharCode("420v")};
    session_->refuseFrameOutput = true;
    EXPECT_FALSE(run(recorder_.beginVideoSignalCheck()));
}

TEST_F(CameraRecorderTest, CaptureReportOfAKnownCameraOnly) {
    auto report = run(recorder_.captureReport("cam"));
    ASSERT_TRUE(report);
    // The report is matched as text, so the spaces around the colon matter. 1280 is the width of
    // the fixture's only format.
    EXPECT_NE(report->find("\"width\" : 1280"), std::string::npos) << *report;
    auto missing = run(recorder_.captureReport("gone"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CameraError::unavailable);
}

}  // namespace
}  // namespace kiv::recorder
