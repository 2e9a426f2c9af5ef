// The mouse collector and the cursor recorder on virtual time, with a fake pointer and sleep word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/capture/fake_pointer.hpp"
#include "kiv/recorder/capture/cursor_recorder.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using capture::PointerEvent;
using capture::PointerEventKind;
using Layout = RecordingMouseCollector::Layout;

// Held as std::string so that they can be compared directly with the collector's list of issues.
const std::string kNoMonitoring{issues::kMonitoringUnavailable};
const std::string kNoCoordinates{issues::kEventWithoutCoordinates};
const std::string kCollectorSlept{issues::kMachineSlept};
constexpr double kTick = RecordingMouseCollector::kSampleInterval;

// The host clock of the tests is the scheduler's virtual clock.
class CollectorClock final : public foundation::Clock {
  public:
    explicit CollectorClock(const ui::Scheduler& scheduler) : scheduler_(scheduler) {}
    double now() const override { return scheduler_.now(); }

  private:
    const ui::Scheduler& scheduler_;
};

// Gives a collector a whole platform under the test's control. Time moves only through
// `scheduler_`, the pointer and the sleep word are fakes, and work meant for the main thread waits
// in `mainQueue_` until turnMainLoop() runs it. The scheduler is declared before the clock, which
// keeps a reference to it.
class MouseCollectorTest : public ::testing::Test {
  protected:
    // Virtual time starts at 100 s, so the first sample of a collector started at once carries the
    // host time 100.
    ui::VirtualScheduler scheduler_{100};
    CollectorClock clock_{scheduler_};
    capture::FakePointerSource pointer_;
    ui::FakeSleepNotifier sleep_;
    std::mutex mainMutex_;
    std::vector<std::function<void()>> mainQueue_;

    RecordingMouseCollector::Platform platform() {
        // Hands out references to the fixture's own members and a callback that holds `this`, so
        // whatever is built from it must not outlive the fixture.
        return {scheduler_, pointer_, sleep_, clock_, [this](std::function<void()> work) {
                    std::lock_guard guard(mainMutex_);
                    mainQueue_.push_back(std::move(work));
                }};
    }

    std::shared_ptr<RecordingMouseCollector> started(std::optional<Layout> layout = std::nullopt) {
        auto collector = std::make_shared<RecordingMouseCollector>(layout, platform());
        collector->start();
        return collector;
    }

    // Runs what reached the main thread.
    void turnMainLoop() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard guard(mainMutex_);
            // The queue is swapped out under the lock and run without it. Work may then post more
            // work without a deadlock, and what it posts waits for the next turn.
            work.swap(mainQueue_);
        }
        for (auto& item : work) item();
    }

    // Sends an event through the monitor at the current time, at the pointer's place.
    void send(PointerEventKind kind, int button) {
        // Reads the place from `pointer_.state`, so a test that has cleared the state must not use
        // this helper. The event only reaches the collector through the main queue, hence the turn
        // that follows.
        ASSERT_TRUE(pointer_.send({kind, button, scheduler_.now(), pointer_.state->location}));
        turnMainLoop();
    }
};

// A resting pointer is still sampled, but sparsely. After 0.19 s there is nothing new. The samples
// come on ticks, so a gap may exceed 0.2 s by less than a tick, and the test asks for a lowest
// count instead of an exact one.
TEST_F(MouseCollectorTest, APointerAtRestIsSampledAtStartThenEveryTwoTenthsOfASecond) {
    pointer_.state = capture::PointerState{{320, 200}, false};
    const auto collector = started();
    ASSERT_EQ(collector->points().size(), 1u);
    EXPECT_EQ(collector->points()[0], (RecordedMousePoint{100, {320, 200}, false, std::nullopt, 0}));
    EXPECT_EQ(collector->startedHostSeconds(), 100);

    scheduler_.advance(0.19);
    EXPECT_EQ(collector->points().size(), 1u);

    scheduler_.advance(2.0);
    const auto& points = collector->points();
    ASSERT_GE(points.size(), 9u);
    for (size_t i = 1; i < points.size(); ++i) {
        const double gap = points[i].hostSeconds - points[i - 1].hostSeconds;
        // The first tick at which 0.2 s or more have passed.
        EXPECT_GE(gap, 0.2) << i;
        EXPECT_LT(gap - kTick, 0.2 + 1e-9) << i;
    }
}

// Shows that a change of place does not wait for the 0.2 s of a resting pointer: 0.05 s after the
// start nothing was added, and a single tick after the move the new place is there.
TEST_F(MouseCollectorTest, AMoveIsSampledAtTheNextTick) {
    const auto collector = started();
    scheduler_.advance(0.05);
    ASSERT_EQ(collector->points().size(), 1u);
    pointer_.state->location = {10.25, 0};
    scheduler_.advance(kTick);
    ASSERT_EQ(collector->points().size(), 2u);
    EXPECT_EQ(collector->points()[1].point, (foundation::Point{10.25, 0}));
    EXPECT_LE(collector->points()[1].hostSeconds, 100.05 + kTick + 1e-9);
}

// For the left button the kind of event decides: down and drag are pressed and up is not, even if
// the pointer reports the opposite at that moment. For other buttons `pressed` tells whether the
// left one is held, so a right drag is pressed only in the case where it is.
TEST_F(MouseCollectorTest, ButtonEventsAreRecordedWithThePressedRule) {
    struct Case {
        const char* name;
        PointerEventKind kind;
        int button;
        bool leftHeld;  // what the pointer reports now
        const char* expectedKind;
        bool expectedPressed;
    };
    const Case cases[] = {
        {"left press", PointerEventKind::down, 0, true, "down", true},
        {"left release", PointerEventKind::up, 0, true, "up", false},
        {"left drag", PointerEventKind::drag, 0, false, "drag", true},
        {"right press, left up", PointerEventKind::down, 1, false, "down", false},
        {"right drag, left held", PointerEventKind::drag, 1, true, "drag", true},
        {"extra button release, left up", PointerEventKind::up, 3, false, "up", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pointer_.state = capture::PointerState{{40, 30}, c.leftHeld};
        const auto collector = started();
        scheduler_.advance(0.5);
        send(c.kind, c.button);
        const RecordedMousePoint expected{
            scheduler_.now(), {40, 30}, c.expectedPressed, c.expectedKind, c.button};
        EXPECT_EQ(collector->points().back(), expected);
        // Ends this collector's timer and monitoring before the next case starts another on the
        // same fakes.
        collector->stop();
    }
}

TEST_F(MouseCollectorTest, ASampleLikeTheLastEventWithinTwoTenthsIsSkipped) {
    pointer_.state = capture::PointerState{{40, 30}, false};
    const auto collector = started();
    scheduler_.advance(0.5);
    // The pointer state is changed along with the event, so that the samples after it agree with
    // it in place and in `pressed`. A difference would be a reason to sample at once.
    pointer_.state->leftPressed = true;
    send(PointerEventKind::down, 0);
    const size_t afterPress = collector->points().size();
    // 0.15 s after the press a like sample is left out. At 0.25 s the limit has passed and one is
    // taken, without a kind because it comes from the timer and not from an event.
    scheduler_.advance(0.15);
    EXPECT_EQ(collector->points().size(), afterPress);
    scheduler_.advance(0.1);
    ASSERT_EQ(collector->points().size(), afterPress + 1);
    EXPECT_FALSE(collector->points().back().kind);
    EXPECT_TRUE(collector->points().back().pressed);
}

TEST_F(MouseCollectorTest, IssuesOfTheMonitorAndTheSleepWord) {
    // An event without coordinates.
    {
        const auto collector = started();
        ASSERT_TRUE(pointer_.send({PointerEventKind::down, 0, scheduler_.now(), std::nullopt}));
        turnMainLoop();
        EXPECT_EQ(collector->issues(), std::vector<std::string>{kNoCoordinates});
        // The one point is the sample taken at the start. The event left an issue but no point,
        // since it has no place to record.
        EXPECT_EQ(collector->points().size(), 1u);
        collector->stop();
    }
    // Two sleeps leave the sentence twice.
    {
        const auto collector = started();
        // The issue is noted directly in the call, without a turn of the main queue, and repeated
        // issues are not merged at this stage.
        sleep_.announceSleep();
        sleep_.announceSleep();
        EXPECT_EQ(collector->issues(), (std::vector<std::string>{kCollectorSlept, kCollectorSlept}));
        collector->stop();
    }
    // Without a monitor (and without a sleep observer) samples still come.
    {
        // Failing to watch events is reported as an issue, while the missing sleep observer leaves
        // no word. The timer does not depend on either, so the move is still sampled.
        pointer_.monitoring = false;
        sleep_.available = false;
        const auto collector = started();
        pointer_.state->location = {1, 1};
        scheduler_.advance(kTick);
        EXPECT_EQ(collector->issues(), std::vector<std::string>{kNoMonitoring});
        EXPECT_EQ(collector->points().size(), 2u);
        collector->stop();
    }
}

// With no state every read fails, the one at the start included. The collector must neither make
// up a place nor report the failure.
TEST_F(MouseCollectorTest, AFailedPointerReadGivesNoSampleAndNoIssue) {
    pointer_.state.reset();
    const auto collector = started();
    scheduler_.advance(1);
    EXPECT_TRUE(collector->points().empty());
    EXPECT_TRUE(collector->issues().empty());
}

// stop() has to give back the event monitor, the sleep observation and the timer. The move made
// afterwards would be sampled if a timer were left, so the single point from the start proves that
// none is.
TEST_F(MouseCollectorTest, StopEndsEverythingAndIsHarmlessBeforeStartOrTwice) {
    auto unstarted = std::make_shared<RecordingMouseCollector>(std::nullopt, platform());
    unstarted->stop();
    unstarted->stop();

    const auto collector = started();
    EXPECT_TRUE(pointer_.isMonitored());
    EXPECT_EQ(sleep_.observationCount(), 1);
    collector->stop();
    collector->stop();
    EXPECT_FALSE(pointer_.isMonitored());
    EXPECT_EQ(sleep_.observationCount(), 0);
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);
    pointer_.state->location = {5, 5};
    scheduler_.advance(1);
    EXPECT_EQ(collector->points().size(), 1u);
}

// The event is queued while the collector lives and run after its last owner has let go. The
// queued work must therefore check that the collector still exists; the test passes if the turn
// ends without touching freed memory.
TEST_F(MouseCollectorTest, AnEventForACollectorThatIsGoneIsDropped) {
    auto collector = started();
    ASSERT_TRUE(pointer_.send({PointerEventKind::down, 0, scheduler_.now(), capture::PointerLocation{}}));
    collector->stop();
    collector.reset();
    turnMainLoop();  // the queued event finds no collector
    SUCCEED();
}

// --- the cursor recorder ---

capture::ScreenFrame frameAt(double streamSeconds) {
    // A complete frame of 960 x 540 points at scale 2, which makes 1920 x 1080 pixels. Its stream
    // clock is offset by -50 s, so stream second 12.5 is host second 62.5.
    capture::ScreenFrame frame;
    frame.image = capture::PixelSize{1920, 1080};
    frame.info = capture::FrameInfo{capture::FrameStatus::complete, foundation::Rect::make(0, 0, 960, 540),
                                    foundation::Rect::make(0, 0, 960, 540), 2.0};
    frame.presentationTime = foundation::MediaTime::fromSeconds(streamSeconds, 1'000'000);
    frame.streamClock = capture::CaptureClock::stream(-50);
    return frame;
}

const Layout kDisplay{foundation::Rect::make(0, 0, 960, 540), 1920, 1080, true, false};

// Adds a cursor recorder to the same fake platform. The base class is built first, so platform()
// can be called for `recorder_`, and the two fields its file reader uses are declared ahead of it.
class CursorRecorderTest : public MouseCollectorTest {
  protected:
    std::vector<std::filesystem::path> read_;
    std::optional<foundation::Error> readFailure_;
    CursorRecorder recorder_{platform(),
                             [this](const std::filesystem::path& file) -> foundation::Result<double> {
                                 // Notes each file asked for, so a test can tell whether any was
                                 // read. Without a set failure the answer is 0 seconds.
                                 read_.push_back(file);
                                 if (readFailure_) return *readFailure_;
                                 return 0.0;
                             }};

    static foundation::MediaTime seconds(double value) {
        return foundation::MediaTime::fromSeconds(value, 600);
    }
};

// At most one segment runs at a time: starting the second stops the first, which leaves a single
// timer and sleep observation. endSegment() stops a segment and keeps it, discardSegment() also
// removes the newest, and reset() removes them all. The last two calls show that an empty recorder
// accepts both.
TEST_F(CursorRecorderTest, SegmentsStartStopAndDrop) {
    const auto first = recorder_.startSegment(kDisplay);
    const auto second = recorder_.startSegment(std::nullopt);
    ASSERT_EQ(recorder_.collectors().size(), 2u);
    EXPECT_EQ(first, recorder_.collectors()[0]->frames());
    EXPECT_EQ(second, recorder_.collectors()[1]->frames());
    EXPECT_EQ(recorder_.collectors()[0]->layout(), kDisplay);
    // Only the second one runs.
    EXPECT_EQ(scheduler_.pendingTimers(), 1u);
    EXPECT_EQ(sleep_.observationCount(), 1);

    recorder_.discardSegment();
    ASSERT_EQ(recorder_.collectors().size(), 1u);
    EXPECT_EQ(recorder_.collectors()[0]->frames(), first);
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);
    EXPECT_FALSE(pointer_.isMonitored());

    recorder_.startSegment(kDisplay);
    recorder_.endSegment();
    EXPECT_EQ(recorder_.collectors().size(), 2u);
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);

    recorder_.startSegment(kDisplay);
    recorder_.reset();
    EXPECT_TRUE(recorder_.collectors().empty());
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);
    recorder_.discardSegment();
    recorder_.endSegment();
}

TEST_F(CursorRecorderTest, FirstPicturesAreEachObserversFirstFrame) {
    const auto first = recorder_.startSegment(kDisplay);
    // The frame goes through the observer's own queue and the test does not wait for it, so
    // firstPictures() has to read behind the work already queued there.
    first->queue().async([first] { first->didOutput(frameAt(12.5), capture::CaptureOutputType::screen); });
    recorder_.startSegment(kDisplay);
    const auto pictures = recorder_.firstPictures();
    ASSERT_EQ(pictures.size(), 2u);
    EXPECT_EQ(pictures[0].stream, 12.5);
    ASSERT_TRUE(pictures[0].host);
    EXPECT_NEAR(*pictures[0].host, 62.5, 1e-6);
    // The second observer saw no frame. It still has its entry, an empty one, so that positions in
    // the list keep matching the segments.
    EXPECT_EQ(pictures[1], StaticAudioRepair::FirstPicture{});
}

// Each segment starts where the lengths before it end. With lengths of 2, 0 and 3 s the middle one
// is left out and the third starts at 2000 ms; a length that is no number acts the same. If files
// and collectors differ in number, the surplus is dropped and the missing data is noted once.
TEST_F(CursorRecorderTest, ResultLaysSegmentsOnTheTimeline) {
    const double kNan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int collectors;
        std::vector<double> lengths;  // seconds; NaN for a length that is no number
        std::vector<double> starts;   // of the mapped segments, ms
        bool missing;
    };
    const Case cases[] = {
        {"a gap of zero length", 3, {2, 0, 3}, {0, 2000}, false},
        {"a length that is no number leaves no gap", 3, {2, kNan, 3}, {0, 2000}, false},
        {"two files, one collector", 1, {2, 3}, {0}, true},
        {"more collectors than lengths", 3, {2, 3}, {0, 2000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.reset();
        for (int i = 0; i < c.collectors; ++i) {
            recorder_.startSegment(kDisplay);
            // Lets each collector gather a few samples before the next one takes over.
            scheduler_.advance(0.5);
        }
        std::vector<std::filesystem::path> files;
        std::vector<foundation::MediaTime> lengths;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            files.push_back("screen-" + std::to_string(i + 1) + ".mov");
            lengths.push_back(std::isnan(c.lengths[i]) ? foundation::MediaTime::invalid()
                                                       : seconds(c.lengths[i]));
        }
        const auto result = recorder_.result(files, lengths);
        ASSERT_TRUE(result.input);
        std::vector<double> starts;
        for (const auto& segment : result.input->segments) starts.push_back(segment.startMs);
        EXPECT_EQ(starts, c.starts);
        const bool missing =
            std::ranges::count(result.input->issues, std::string(issues::kPointerDataMissing)) == 1;
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(result.input->coverage, "incomplete");  // no frames: lined up approximately
        // The issues must come sorted and without repeats, even though several segments can raise
        // the same one.
        EXPECT_TRUE(std::ranges::is_sorted(result.input->issues));
        EXPECT_EQ(std::ranges::adjacent_find(result.input->issues), result.input->issues.end());
        EXPECT_FALSE(result.cursor.empty());

        // The result also has to fit into a finished event and be encoded without an error, which
        // a number that is not finite could prevent.
        RecorderManifest manifest;
        manifest.cursorSamples = result.cursor;
        manifest.recordingInput = result.input;
        EXPECT_TRUE(encodeEvent(RecorderEvent::finished(manifest)).ok());
    }
}

// No files give an empty result without any read. A file that cannot be read does not fail the
// whole result: the segment stays, its video length is 0 and the only issue says that the pointer
// is lined up approximately.
TEST_F(CursorRecorderTest, ResultWithoutFilesOrWithAnUnreadableFile) {
    recorder_.startSegment(kDisplay);
    EXPECT_EQ(recorder_.result({}, {}), CursorRecorder::Result{});
    EXPECT_TRUE(read_.empty());

    readFailure_ = foundation::Error{"The recording did not produce a playable video track."};
    const auto result = recorder_.result({"screen-1.mov"}, {seconds(2)});
    EXPECT_EQ(read_, std::vector<std::filesystem::path>{"screen-1.mov"});
    ASSERT_TRUE(result.input);
    EXPECT_EQ(result.input->issues, std::vector<std::string>{std::string(issues::kPointerApproximate)});
    EXPECT_EQ(result.input->segments.at(0).fileVideoSeconds, 0);
    // The collector was stopped by the result.
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);
}

// With neither a layout nor a frame there is nothing to map pointer places onto the picture with.
// The only segment is dropped, and both the samples and the input stay empty, although a file and
// a valid length were given.
TEST_F(CursorRecorderTest, NoSegmentMappedGivesNoTimeline) {
    recorder_.startSegment(std::nullopt);  // no layout and no frame
    const auto result = recorder_.result({"screen-1.mov"}, {seconds(2)});
    EXPECT_TRUE(result.cursor.empty());
    EXPECT_FALSE(result.input);
}

}  // namespace
}  // namespace kiv::recorder
