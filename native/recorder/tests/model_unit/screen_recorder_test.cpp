// The screen recorder's session logic on a scripted capture stream and virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/audio_doubles.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using capture::CaptureOutputType;
using foundation::Error;
using foundation::Status;

// A stream that does what the test tells it: it answers start and stop at once, and reports the
// recording output's start, finish or failure only when the test says so (or, when asked, finishes
// the movie as soon as the output is detached).
class ScriptedStream final : public capture::CaptureStream {
  public:
    capture::StreamConfiguration configuration;
    capture::StreamStopHandler stopped;
    std::shared_ptr<capture::RecordingOutput> output;
    // When false, stopping is left waiting for the movie, so that a test can let the time limit
    // pass or report a failure in its place.
    bool finishOnDetach = true;
    // Refuses the system sound output alone; a microphone output is still accepted, which gives a
    // copier that is only half attached.
    bool refuseSoundOutputs = false;
    // Counts the sound outputs attached at the moment, not the calls: removing one takes it down
    // again.
    int soundOutputs = 0;
    int stopCaptures = 0;
    bool screenOutput = false;

    // The frame handler and its queue are dropped, so no frame ever arrives; a test can only see
    // whether an output is attached.
    Status addScreenOutput(FrameHandler, foundation::SerialQueue&) override {
        screenOutput = true;
        return {};
    }
    Status removeScreenOutput() override {
        screenOutput = false;
        return {};
    }
    Status addSoundOutput(CaptureOutputType type, SoundHandler, foundation::SerialQueue&) override {
        if (refuseSoundOutputs && type == CaptureOutputType::audio)
            return Error{"No sound output can be added."};
        ++soundOutputs;
        return {};
    }
    Status removeSoundOutput(CaptureOutputType) override {
        --soundOutputs;
        return {};
    }
    // Keeps the output so that the report methods can reach its delegate. They dereference it, so
    // they may be called only once a start has got this far.
    Status addRecordingOutput(std::shared_ptr<capture::RecordingOutput> added) override {
        output = std::move(added);
        return {};
    }
    // The finish is reported before this call returns, so the recorder has to cope with its
    // delegate being called from inside its own detaching.
    Status removeRecordingOutput(const capture::RecordingOutput&) override {
        if (finishOnDetach) reportFinish();
        return {};
    }
    void startCapture(Completion done) override { done(Status{}); }
    // Completes at once, without a turn of the event loop; the count shows whether a stop or
    // cancel really reached the stream.
    void stopCapture(Completion done) override {
        ++stopCaptures;
        done(Status{});
    }

    void reportStart() { output->delegate().didStart(*output); }
    void reportFinish() { output->delegate().didFinish(*output); }
    void reportFailure(const std::string& message) { output->delegate().didFail(*output, Error{message}); }
    // Stands for the stream ending by itself, a second road by which a failure reaches the
    // recorder beside the recording output's delegate.
    void reportStreamStop(const std::string& message) { stopped(*this, Error{message}); }
};

class ScriptedStreams final : public capture::CaptureStreamMaker {
  public:
    // Shares ownership of each stream made, so that a test can still send callbacks from a stream
    // whose segment is long over.
    std::vector<std::shared_ptr<ScriptedStream>> made;
    // This flag and the next are copied into a stream when it is made. Changing them later does
    // not touch a running stream, so tests set them before the start.
    bool finishOnDetach = true;
    bool refuseSoundOutputs = false;

    foundation::Result<std::shared_ptr<capture::CaptureStream>> makeStream(
        const capture::ContentFilter&, const capture::StreamConfiguration& configuration,
        capture::StreamStopHandler stopped) override {
        auto stream = std::make_shared<ScriptedStream>();
        stream->configuration = configuration;
        stream->stopped = std::move(stopped);
        stream->finishOnDetach = finishOnDetach;
        stream->refuseSoundOutputs = refuseSoundOutputs;
        made.push_back(stream);
        // The recorder gets the same object that the list holds, seen through its interface.
        return std::shared_ptr<capture::CaptureStream>(stream);
    }
};

// Flattens a status into text so that one comparison covers both success and the exact error
// message.
std::string statusText(const Status& status) {
    return status ? "ok" : status.error().message;
}

// Callers drop the returned task and the work goes on without them. The outcome is held by
// reference across the wait, so it has to live until the task is through; while it is empty, the
// task is still running.
ui::Task<> keep(ui::Task<Status> task, std::optional<std::string>& outcome) {
    outcome = statusText(co_await std::move(task));
}

// The same for a task without a result: the flag turns true only after the awaited task has ended.
ui::Task<> keepDone(ui::Task<> task, bool& done) {
    co_await std::move(task);
    done = true;
}

// With a scale of 1, points equal pixels. 3024 x 1964 does not fit 1920 x 1080, so a segment of
// this display shows the scaling, while a 640 x 360 area of it keeps its size.
capture::ShareableDisplay recordedDisplay() {
    return {1, foundation::Rect::make(0, 0, 3024, 1964), 1};
}

class ScreenRecorderTest : public ::testing::Test {
  protected:
    // Collects each report of an unexpected stop, so that tests can check both the message and
    // that it came no more than once.
    void SetUp() override {
        recorder_.onUnexpectedStop = [this](const Error& error) { unexpected_.push_back(error.message); };
    }

    std::filesystem::path segment(int number) const {
        return dir_.file("screen-" + std::to_string(number) + ".mov");
    }

    // Starts a segment and leaves it waiting for the output's start.
    std::optional<std::string>& beginStart(int number = 1, bool microphone = false, bool systemAudio = false,
                                           std::optional<CaptureSource> source = std::nullopt) {
        // The slot belongs to the fixture, not to this call, because the start goes on after the
        // function has returned and writes its outcome there.
        auto& outcome = starts_.emplace_back();
        std::optional<capture::Microphone> mic;
        if (microphone) mic = capture::Microphone{"mic", "Mic"};
        // 30 is the frame rate, which the stream gets as a smallest frame interval of 1/30 second;
        // the size is the limit that a display source is scaled into.
        keep(recorder_.start(source.value_or(CaptureSource::display(recordedDisplay())), segment(number), 30,
                             {1920, 1080}, mic, systemAudio, std::make_shared<RecordingFrameObserver>()),
             outcome);
        // Gives the start enough turns of the loop to make its stream and attach the outputs;
        // without it the caller's use of stream() could find none.
        pump();
        return outcome;
    }
    // A whole start: the output reports that it started.
    void startSegment(int number = 1, bool microphone = false, bool systemAudio = false) {
        auto& outcome = beginStart(number, microphone, systemAudio);
        stream().reportStart();
        // A failed ASSERT leaves only this helper. The test that called it runs on, so its own
        // expectations may then fail as well.
        ASSERT_TRUE(ui::processEventsUntil([&] { return outcome.has_value(); }, 5s));
        ASSERT_EQ(*outcome, "ok");
    }
    // Gives none when the stop has not ended within five seconds of real time, which fails a
    // comparison with either "ok" or a message.
    std::optional<std::string> stopNow() {
        std::optional<std::string> outcome;
        keep(recorder_.stop(), outcome);
        ui::processEventsUntil([&] { return outcome.has_value(); }, 5s);
        return outcome;
    }
    void pump() { ui::processEventsFor(20ms); }
    // The newest stream. At least one must have been made, and after the next start the same call
    // means another object.
    ScriptedStream& stream() { return *streams_->made.back(); }

    testsupport::TempDir dir_;
    // The recorder's fifteen-second limits run on this clock and pass only when a test advances
    // it; the event loop runs on real time.
    ui::VirtualScheduler scheduler_;
    std::shared_ptr<ScriptedStreams> streams_ = std::make_shared<ScriptedStreams>();
    std::vector<std::shared_ptr<doubles::FakeRecordedMicrophone>> copiers_;
    // Declared after the streams, the scheduler and the copiers, which it is built from or whose
    // list its factory fills, so that they are made before it and destroyed after it.
    ScreenRecorder recorder_{
        streams_, scheduler_, [this](const std::filesystem::path& movie, bool) {
            AudioCopies copies;
            // No file is written: only the path and the stream start of 1.5 matter, and they are
            // read back from the recorder's audio copies.
            copies.microphone = AudioCopies::Copy{movie.string() + ".mic.m4a", 1.5};
            copiers_.push_back(std::make_shared<doubles::FakeRecordedMicrophone>(copies));
            return copiers_.back();
        }};
    std::vector<std::string> unexpected_;
    std::deque<std::optional<std::string>> starts_;  // references stay valid as it grows
};

TEST_F(ScreenRecorderTest, SegmentStartsWithTheStreamSizedByTheSourceAndStops) {
    RecordingArea area;
    area.displayID = 1;
    area.rect = foundation::Rect::make(100, 100, 640, 360);
    auto& areaStart = beginStart(1, false, false, CaptureSource::area(recordedDisplay(), area));
    const auto& config = stream().configuration;
    EXPECT_EQ(config.width, 640);
    EXPECT_EQ(config.height, 360);
    EXPECT_EQ(config.sourceRect, area.rect);
    EXPECT_DOUBLE_EQ(config.minimumFrameInterval, 1.0 / 30);
    EXPECT_EQ(config.queueDepth, 6);
    EXPECT_FALSE(config.showsCursor);
    // The movie goes straight to the segment's own path, which is also the key under which its
    // sound copies are later found.
    EXPECT_EQ(stream().output->configuration().outputURL, segment(1));
    EXPECT_TRUE(stream().screenOutput);
    EXPECT_FALSE(areaStart);  // waits for the output's start
    stream().reportStart();
    ASSERT_TRUE(ui::processEventsUntil([&] { return areaStart.has_value(); }, 5s));
    EXPECT_EQ(*areaStart, "ok");
    EXPECT_TRUE(recorder_.startedAt());
    EXPECT_EQ(stopNow(), "ok");
    // Stopping remains set after the stop has ended and is cleared by the next start, as the
    // second half of this test shows.
    EXPECT_TRUE(recorder_.isStopping());
    EXPECT_FALSE(stream().screenOutput);
    EXPECT_EQ(stream().stopCaptures, 1);

    // A display source is scaled into the maximum size.
    startSegment(2);
    // The scale is 1080 / 1964, about 0.55, so the width is about 1662.9 and goes down to the even
    // 1662. A whole display needs no source rectangle.
    EXPECT_EQ(stream().configuration.width, 1662);
    EXPECT_EQ(stream().configuration.height, 1080);
    EXPECT_FALSE(stream().configuration.sourceRect);
    EXPECT_FALSE(recorder_.isStopping());
    EXPECT_EQ(stopNow(), "ok");
    EXPECT_TRUE(unexpected_.empty());
}

TEST_F(ScreenRecorderTest, StopWithoutASegmentReturnsAtOnce) {
    std::optional<std::string> outcome;
    keep(recorder_.stop(), outcome);
    EXPECT_EQ(outcome, "ok");  // without turning the loop
    EXPECT_FALSE(recorder_.isStopping());
    EXPECT_TRUE(streams_->made.empty());
}

TEST_F(ScreenRecorderTest, MovieNeverFinishedIsForgivenOnlyWhenThePlayableMovieIsThere) {
    streams_->finishOnDetach = false;
    for (const bool playable : {false, true}) {
        SCOPED_TRACE(playable);
        // Each pass has its own segment number, so the first one finds no movie at its path and
        // the second finds the clip written there.
        startSegment(playable ? 2 : 1);
        // Written while the segment still runs, so that a playable file is in place when the time
        // limit passes and the recorder looks for it.
        if (playable) testsupport::makeClip(segment(2), testsupport::quickClip(64, 48, 0.5));
        std::optional<std::string> outcome;
        keep(recorder_.stop(), outcome);
        pump();
        // 14.9 and then 0.2 seconds make 15.1, so the limit of fifteen is shown from both sides:
        // still waiting before it, ended after it.
        scheduler_.advance(14.9);
        pump();
        EXPECT_FALSE(outcome);
        ::testing::internal::CaptureStderr();
        scheduler_.advance(0.2);
        ASSERT_TRUE(ui::processEventsUntil([&] { return outcome.has_value(); }, 5s));
        const std::string written = ::testing::internal::GetCapturedStderr();
        if (playable) {
            EXPECT_EQ(*outcome, "ok");
            // A forgiven error is not lost: it goes to the error stream. In the other case the
            // caller gets the error and nothing is written.
            EXPECT_EQ(written,
                      "Recorder stop error ignored because movie finalized cleanly: Screen recording did "
                      "not finish within fifteen seconds.\n");
        } else {
            EXPECT_EQ(*outcome, "Screen recording did not finish within fifteen seconds.");
            EXPECT_EQ(written, "");
        }
    }
}

TEST_F(ScreenRecorderTest, FailureWhileRecordingIsReportedOnce) {
    startSegment();
    // The first failure is the one that counts. The stream's stop after it adds no second report,
    // and the later stop returns the first message.
    stream().reportFailure("The screen capture stopped unexpectedly.");
    pump();
    stream().reportStreamStop("The display could not be grabbed.");
    pump();
    EXPECT_EQ(unexpected_, std::vector<std::string>{"The screen capture stopped unexpectedly."});
    EXPECT_EQ(stopNow(), "The screen capture stopped unexpectedly.");  // no movie to forgive it
    EXPECT_EQ(unexpected_.size(), 1u);
}

TEST_F(ScreenRecorderTest, ASoundCopyThatCannotBeWrittenFailsTheRecordingOnce) {
    startSegment(1, true, true);
    ASSERT_EQ(copiers_.size(), 1u);
    ASSERT_TRUE(copiers_[0]->onWriteFailure);
    copiers_[0]->onWriteFailure("The AAC file cannot be written: No space left on device.");
    pump();
    copiers_[0]->onWriteFailure("The AAC file cannot be written: No space left on device.");
    // A full disk tends to fail the movie too. This later failure of the same segment must neither
    // be reported nor replace the first message.
    stream().reportFailure("Writing to the movie file failed: No space left on device.");
    pump();
    EXPECT_EQ(unexpected_,
              std::vector<std::string>{"The AAC file cannot be written: No space left on device."});
    EXPECT_EQ(stopNow(), "The AAC file cannot be written: No space left on device.");

    // A late report of that segment's copier changes nothing of the next segment.
    startSegment(2, true, true);
    // The handler of the first copier is still callable here; it stays bound to its own segment,
    // so the running one ends with "ok".
    copiers_[0]->onWriteFailure("Late.");
    pump();
    EXPECT_EQ(unexpected_.size(), 1u);
    EXPECT_EQ(stopNow(), "ok");
}

TEST_F(ScreenRecorderTest, AFileWrittenBesideTheRunningSegmentThatCannotBeWrittenFailsItsRecordingOnce) {
    startSegment(1, true);
    const Error full{"The AAC file cannot be written: No space left on device."};
    // Another segment's file changes nothing.
    recorder_.sideFileDidFail(segment(2), Error{"Elsewhere."});
    pump();
    EXPECT_TRUE(unexpected_.empty());
    recorder_.sideFileDidFail(segment(1), full);
    pump();
    recorder_.sideFileDidFail(segment(1), full);
    stream().reportFailure("Writing to the movie file failed: No space left on device.");
    pump();
    EXPECT_EQ(unexpected_, std::vector<std::string>{full.message});
    EXPECT_EQ(stopNow(), full.message);
    // Once the segment has stopped, a late report is passed over.
    recorder_.sideFileDidFail(segment(1), full);
    pump();
    EXPECT_EQ(unexpected_.size(), 1u);
}

TEST_F(ScreenRecorderTest, FailureWhileStoppingIsNotUnexpected) {
    streams_->finishOnDetach = false;
    startSegment();
    std::optional<std::string> outcome;
    keep(recorder_.stop(), outcome);
    pump();
    // Once a stop is under way, a failure is that stop's result. Reporting it as unexpected too
    // would tell the owner of one failure twice.
    stream().reportFailure("The movie could not be finished.");
    ASSERT_TRUE(ui::processEventsUntil([&] { return outcome.has_value(); }, 5s));
    EXPECT_EQ(*outcome, "The movie could not be finished.");
    EXPECT_TRUE(unexpected_.empty());
}

TEST_F(ScreenRecorderTest, CallbacksOfAnEarlierSegmentChangeNothing) {
    startSegment(1);
    EXPECT_EQ(stopNow(), "ok");
    // Kept here because stream() will mean the second segment's stream as soon as that one starts.
    auto earlier = streams_->made.back();
    earlier->reportFailure("Late failure.");
    earlier->reportStreamStop("Late stop.");
    pump();
    EXPECT_TRUE(unexpected_.empty());

    // The second start is left waiting, the state in which a start or finish taken from the wrong
    // output would do the most harm.
    auto& next = beginStart(2);
    earlier->reportStart();  // not this segment's output
    earlier->reportFinish();
    earlier->reportFailure("Late failure.");
    pump();
    EXPECT_FALSE(next);
    EXPECT_TRUE(unexpected_.empty());
    stream().reportStart();
    ASSERT_TRUE(ui::processEventsUntil([&] { return next.has_value(); }, 5s));
    EXPECT_EQ(*next, "ok");
}

TEST_F(ScreenRecorderTest, CancelDuringStartFailsTheStart) {
    auto& outcome = beginStart(1, true, true);
    bool cancelled = false;
    // The start is still waiting for its output when the cancel comes, so two tasks have to end:
    // the cancel itself, and the start with the cancellation error.
    keepDone(recorder_.cancel(true), cancelled);
    ASSERT_TRUE(ui::processEventsUntil([&] { return cancelled && outcome.has_value(); }, 5s));
    EXPECT_EQ(*outcome, ScreenRecorder::cancellationError().message);
    EXPECT_EQ(stream().stopCaptures, 1);
    ASSERT_EQ(copiers_.size(), 1u);
    EXPECT_EQ(copiers_[0]->finishedCount(), 1);  // finished, but not entered
    EXPECT_TRUE(recorder_.audioCopies().empty());
    EXPECT_FALSE(recorder_.recordedMicrophone());
    stream().reportStart();  // the cleared session ignores it
    pump();
    EXPECT_FALSE(recorder_.startedAt());
}

TEST_F(ScreenRecorderTest, CancelDetachesTheFrameObserverAsStopDoes) {
    startSegment();
    // Makes sure that there was an output to detach; without this the last check could pass for a
    // segment that never had one.
    ASSERT_TRUE(stream().screenOutput);
    bool cancelled = false;
    keepDone(recorder_.cancel(true), cancelled);
    ASSERT_TRUE(ui::processEventsUntil([&] { return cancelled; }, 5s));
    EXPECT_EQ(stream().stopCaptures, 1);
    EXPECT_FALSE(stream().screenOutput) << "the stream still feeds a frame observer the recorder let go";
}

TEST_F(ScreenRecorderTest, StartNeverReportedFailsAfterFifteenSeconds) {
    auto& outcome = beginStart();
    scheduler_.advance(14.9);
    pump();
    EXPECT_FALSE(outcome);
    // Brings the virtual time to 15.1 seconds. The failure belongs to the start's caller alone, so
    // no unexpected stop is reported.
    scheduler_.advance(0.2);
    ASSERT_TRUE(ui::processEventsUntil([&] { return outcome.has_value(); }, 5s));
    EXPECT_EQ(*outcome, "Screen recording did not start within fifteen seconds.");
    EXPECT_TRUE(unexpected_.empty());
    bool cancelled = false;
    // Cancelling after a failed start must still come to an end, as this is how the owner clears
    // what the start left behind.
    keepDone(recorder_.cancel(false), cancelled);
    EXPECT_TRUE(ui::processEventsUntil([&] { return cancelled; }, 5s));
}

TEST_F(ScreenRecorderTest, SoundCopiesOfSegments) {
    // System sound without a microphone: no copier.
    startSegment(1, false, true);
    // System sound is part of the stream's configuration. Separate sound outputs serve the copier
    // alone: none here, two for microphone and system sound, one for the microphone only.
    EXPECT_TRUE(stream().configuration.capturesAudio);
    EXPECT_FALSE(stream().configuration.microphoneID);
    EXPECT_EQ(stream().soundOutputs, 0);
    EXPECT_EQ(stopNow(), "ok");
    EXPECT_TRUE(copiers_.empty());
    EXPECT_TRUE(recorder_.audioCopies().empty());

    // Two segments with copiers leave two entries.
    startSegment(2, true, true);
    EXPECT_EQ(stream().configuration.microphoneID, "mic");
    EXPECT_EQ(stream().soundOutputs, 2);
    EXPECT_TRUE(recorder_.recordedMicrophone());
    EXPECT_EQ(stopNow(), "ok");
    startSegment(3, true, false);
    EXPECT_EQ(stream().soundOutputs, 1);
    EXPECT_EQ(stopNow(), "ok");
    ASSERT_EQ(recorder_.audioCopies().size(), 2u);
    EXPECT_EQ(recorder_.audioCopies().at(segment(2)).microphone->streamStart, 1.5);
    EXPECT_TRUE(recorder_.audioCopies().count(segment(3)));

    // A copier whose system sound cannot be attached is dropped, and its microphone output with
    // it; the segment records on.
    streams_->refuseSoundOutputs = true;
    startSegment(4, true, true);
    EXPECT_FALSE(recorder_.recordedMicrophone());
    // Zero shows that no sound output is left attached without a copier to take its buffers.
    EXPECT_EQ(stream().soundOutputs, 0);
    EXPECT_EQ(stopNow(), "ok");
    EXPECT_FALSE(recorder_.audioCopies().count(segment(4)));
}

TEST_F(ScreenRecorderTest, KeepCaptureCopy) {
    // Without a copy no entry is made, so an entry's presence means that there is something to
    // read.
    recorder_.keepCaptureCopy(std::nullopt, segment(1));
    EXPECT_TRUE(recorder_.audioCopies().empty());
    const AudioCopies::HostCopy copy{dir_.file("listen.m4a"), 12.5, false};
    recorder_.keepCaptureCopy(copy, segment(7));
    AudioCopies expected;
    expected.captureMicrophone = copy;
    EXPECT_EQ(recorder_.audioCopies().at(segment(7)), expected);
}

TEST(ScreenRecorderMovie, PlayableMovies) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("text.mov")) << "not a movie";
    testsupport::makeTone(dir.file("sound.mov"), 0.5);
    // No video frame is written to this file, so it is a movie by name but has no picture to play.
    // The sound file likewise has no picture, which is why neither may excuse a failed stop.
    testsupport::makeClip(dir.file("empty.mov"),
                          testsupport::quickClip(64, 48, 0.5, "30", {"-frames:v", "0"}));
    testsupport::makeClip(dir.file("clip.mov"), testsupport::quickClip(64, 48, 0.5));
    const struct {
        const char* file;
        bool playable;
    } cases[] = {
        {"missing.mov", false}, {"text.mov", false}, {"sound.mov", false},
        {"empty.mov", false},   {"clip.mov", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenRecorder::isPlayableMovie(dir.file(c.file)), c.playable) << c.file;
}

}  // namespace
}  // namespace kiv::recorder
