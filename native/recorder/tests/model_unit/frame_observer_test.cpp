/*
 * Feeds hand-built screen frames to a RecordingFrameObserver and checks the snapshot it gives
 * back: the first picture's time on the stream and host clocks, the list of geometries and the
 * issues. Frames are handed to didOutput on the observer's own queue without waiting, and the
 * tests then call snapshot(), which must take in the frames queued before it. The fixture supplies
 * a well-formed frame, and the tests change single fields of it to reach the behaviour they are
 * after. Table-driven cases build an observer for each row, because the first time, the issues and
 * the clock carry over from one frame to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../support/infinity.hpp"
#include "kiv/recorder/capture/recording_frame_observer.hpp"

namespace kiv::recorder {
namespace {

using capture::CaptureClock;
using capture::CaptureOutputType;
using capture::FrameStatus;
using capture::ScreenFrame;
using foundation::MediaTime;
using foundation::Rect;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
using test_values::kInf;
// Held as std::string so that they can be compared with the snapshot's vector of strings and
// stored in the optional issue of the geometry table.
const std::string kGeometryMissing{issues::kGeometryUnavailable};
const std::string kMismatch{issues::kGeometryMismatch};

// The stream clock runs well behind the host clock, so a result that skipped the conversion
// cannot pass for a converted one.
constexpr double kStreamOffset = -4321.125;

// GoogleTest builds a new fixture for each test, so observer_ starts with no frame, no clock and
// no issues in every one.
class FrameObserverTest : public ::testing::Test {
  protected:
    // Stream time is host time plus the offset, so host second 4321.125 is stream second 0. Frames
    // share this one clock unless a test replaces it.
    std::shared_ptr<const CaptureClock> clock_ = CaptureClock::stream(kStreamOffset);
    // Work queued by deliver() points at this member through the fixture, so a test that delivers
    // frames has to end with a snapshot() that lets the queue finish before the fixture goes away.
    RecordingFrameObserver observer_;

    // A complete 1920 x 1080 frame of a 960 x 540 point display at scale 2.
    ScreenFrame frame(double seconds, FrameStatus status = FrameStatus::complete) const {
        ScreenFrame f;
        f.image = capture::PixelSize{1920, 1080};
        // The content is in points and the picture in pixels: 960 x 540 at scale 2 fills 1920 x
        // 1080 exactly. The screen rectangle starts at (100, 50) and the content at (0, 0), so
        // mixing up the two would show in the results.
        f.info = capture::FrameInfo{status, Rect::make(100, 50, 960, 540), Rect::make(0, 0, 960, 540), 2.0};
        // Times are held in millionths of a second, which is why values such as i / 60 are later
        // compared with a tolerance.
        f.presentationTime = MediaTime::fromSeconds(seconds, 1'000'000);
        f.streamClock = clock_;
        return f;
    }

    // Returns before the frame has been handled. The frame is captured by value because callers
    // pass temporaries and alter or drop their own copy afterwards.
    void deliver(const ScreenFrame& f, CaptureOutputType type = CaptureOutputType::screen) {
        observer_.queue().async([this, f, type] { observer_.didOutput(f, type); });
    }
};

TEST_F(FrameObserverTest, OnlyNewPicturesOfTheScreenWithATimeAreAccepted) {
    struct Case {
        const char* name;
        // Takes both the frame and the output type by reference, so a row can spoil either one and
        // leave the rest well formed.
        std::function<void(ScreenFrame&, CaptureOutputType&)> change;
        bool accepted;
    };
    // Builds a change that touches the status alone. The inner lambda copies s, since the
    // parameter is gone by the time the row is run.
    const auto status = [](FrameStatus s) {
        return [s](ScreenFrame& f, CaptureOutputType&) { f.info->status = s; };
    };
    const Case cases[] = {
        {"complete", status(FrameStatus::complete), true},
        {"started", status(FrameStatus::started), true},
        {"idle", status(FrameStatus::idle), false},
        {"blank", status(FrameStatus::blank), false},
        {"suspended", status(FrameStatus::suspended), false},
        {"stopped", status(FrameStatus::stopped), false},
        {"unknown status 6", status(static_cast<FrameStatus>(6)), false},
        {"no status", [](ScreenFrame& f, CaptureOutputType&) { f.info->status.reset(); }, false},
        {"no information", [](ScreenFrame& f, CaptureOutputType&) { f.info.reset(); }, false},
        {"audio output", [](ScreenFrame&, CaptureOutputType& t) { t = CaptureOutputType::audio; }, false},
        {"microphone output", [](ScreenFrame&, CaptureOutputType& t) { t = CaptureOutputType::microphone; },
         false},
        {"not valid", [](ScreenFrame& f, CaptureOutputType&) { f.isValid = false; }, false},
        {"no picture", [](ScreenFrame& f, CaptureOutputType&) { f.image.reset(); }, false},
        {"invalid time",
         [](ScreenFrame& f, CaptureOutputType&) { f.presentationTime = MediaTime::invalid(); }, false},
        {"indefinite time",
         [](ScreenFrame& f, CaptureOutputType&) { f.presentationTime = MediaTime::indefinite(); }, false},
        {"infinite time",
         [](ScreenFrame& f, CaptureOutputType&) { f.presentationTime = MediaTime::positiveInfinity(); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new observer for each row: a frame accepted in an earlier row would otherwise already
        // have set the first time and the clock that the ignored rows must find unset.
        RecordingFrameObserver observer;
        ScreenFrame f = frame(7.5);
        // Without geometry an accepted frame also leaves an issue: an ignored one must leave none.
        f.info->scaleFactor.reset();
        CaptureOutputType type = CaptureOutputType::screen;
        // This has to follow the clearing of the scale, because the "no information" row empties
        // f.info and reaching through it afterwards would be undefined.
        c.change(f, type);
        observer.queue().async([&observer, f, type] { observer.didOutput(f, type); });

        const auto snapshot = observer.snapshot();
        if (c.accepted) {
            // 7.5 s is exact both in binary and in millionths of a second, so plain equality
            // holds.
            EXPECT_EQ(snapshot.firstVideo, 7.5);
            // Host second 0 can be converted with the fixture's clock, so an empty result means
            // that no clock was taken from the frame.
            EXPECT_TRUE(observer.streamSeconds(0).has_value());
            EXPECT_EQ(snapshot.issues, std::vector<std::string>{kGeometryMissing});
        } else {
            // Nothing changed, not even the clock.
            EXPECT_EQ(snapshot, RecordingFrameObserver::Snapshot{});
            EXPECT_FALSE(observer.streamSeconds(0).has_value());
        }
    }
}

TEST_F(FrameObserverTest, KeepsTheFirstFrameOnTheStreamAndHostClocks) {
    EXPECT_EQ(observer_.snapshot(), RecordingFrameObserver::Snapshot{});
    // Until a frame has been accepted there is no clock to convert with, so even an ordinary host
    // time gives nothing.
    EXPECT_FALSE(observer_.streamSeconds(1000).has_value());

    deliver(frame(12.5, FrameStatus::idle));  // ignored: not the first frame
    deliver(frame(12.6, FrameStatus::started));
    deliver(frame(12.7));
    const auto snapshot = observer_.snapshot();
    ASSERT_TRUE(snapshot.firstVideo.has_value());
    // The started frame wins over the complete one at 12.7, so the first accepted time is kept and
    // not replaced by later ones.
    EXPECT_DOUBLE_EQ(*snapshot.firstVideo, 12.6);
    ASSERT_TRUE(snapshot.firstVideoHost.has_value());
    // Host time is stream time minus the offset: 12.6 + 4321.125 = 4333.725. The tolerance is one
    // nanosecond.
    EXPECT_NEAR(*snapshot.firstVideoHost, 12.6 - kStreamOffset, 1e-9);
}

TEST_F(FrameObserverTest, FirstFrameWithoutAClockHasNoHostTime) {
    ScreenFrame f = frame(3);
    // The frame is still accepted without a clock; only the host side of its time is lost.
    f.streamClock = nullptr;
    deliver(f);
    deliver(frame(4));  // a later frame's clock does not fill in the first frame's host time
    const auto snapshot = observer_.snapshot();
    EXPECT_EQ(snapshot.firstVideo, 3.0);
    EXPECT_FALSE(snapshot.firstVideoHost.has_value());
}

TEST_F(FrameObserverTest, ConvertsHostTimesThroughTheLastFramesClock) {
    deliver(frame(1));
    // The result is dropped on purpose: the call makes sure the frame, and with it the clock, has
    // been taken before the conversions start.
    observer_.snapshot();
    struct Case {
        double host;
        std::optional<double> stream;
    };
    // With the offset, host 10000 becomes 5678.875 and host 0.25 becomes -4320.875, so times
    // before the stream's zero are valid results. NaN, infinity and values too large to represent
    // give no result instead of a wrong number.
    const Case cases[] = {
        {10000.0, 10000.0 + kStreamOffset},
        {4321.125, 0.0},
        {0.25, 0.25 + kStreamOffset},
        {kNan, std::nullopt},
        {kInf, std::nullopt},
        {1e300, std::nullopt},  // beyond what a nanosecond time can hold
    };
    for (const auto& c : cases) {
        const auto converted = observer_.streamSeconds(c.host);
        // ASSERT and not EXPECT, because the comparison below dereferences the result.
        ASSERT_EQ(converted.has_value(), c.stream.has_value()) << c.host;
        if (c.stream) {
            EXPECT_NEAR(*converted, *c.stream, 1e-9) << c.host;
        }
    }

    // A later accepted frame brings the clock the stream has now.
    ScreenFrame later = frame(2);
    later.streamClock = CaptureClock::stream(2.5);
    deliver(later);
    observer_.snapshot();
    // 100 + 2.5 = 102.5, where the first frame's clock would have given -4221.125.
    EXPECT_NEAR(*observer_.streamSeconds(100), 102.5, 1e-9);
}

TEST_F(FrameObserverTest, RecordsAGeometryOnlyWhenTheLayoutChanges) {
    // A layout that differs from the fixture's in every geometry field. Its content in pixels is
    // (80, 0, 800, 450) times 1.5, that is (120, 0, 1200, 675), and its right edge at 1320 stays
    // inside the 1440-pixel picture.
    const auto layoutB = [this](double seconds) {
        ScreenFrame f = frame(seconds);
        f.info->screenRect = Rect::make(0, 0, 800, 600);
        f.info->contentRect = Rect::make(80, 0, 800, 450);
        f.info->scaleFactor = 1.5;
        f.image = capture::PixelSize{1440, 675};
        return f;
    };
    // The expected entry for frame(1.0): the screen stays in points while the content is in
    // pixels, 960 x 540 doubled.
    const RecordingFrameObserver::Geometry a{1.0, {100, 50, 960, 540}, {0, 0, 1920, 1080}, 1920, 1080};

    {
        RecordingFrameObserver observer;
        for (const ScreenFrame& f : {frame(1.0), frame(1.1), layoutB(1.2)}) {
            observer.queue().async([&observer, f] { observer.didOutput(f, CaptureOutputType::screen); });
        }
        const auto geometries = observer.snapshot().geometries;
        // The frame at 1.1 repeats the layout of the one at 1.0 and adds no entry, so three frames
        // leave two geometries.
        ASSERT_EQ(geometries.size(), 2u);
        EXPECT_EQ(geometries[0], a);
        EXPECT_EQ(geometries[1].pts, 1.2);
        EXPECT_EQ(geometries[1].content, (InputRectangle{120, 0, 1200, 675}));
        EXPECT_EQ(geometries[1].width, 1440);
    }
    {
        RecordingFrameObserver observer;
        for (const ScreenFrame& f : {frame(1.0), layoutB(1.1), frame(1.2)}) {
            observer.queue().async([&observer, f] { observer.didOutput(f, CaptureOutputType::screen); });
        }
        const auto geometries = observer.snapshot().geometries;
        // Going back to the first layout counts as a change: a frame is compared with the latest
        // entry, not with the whole list.
        ASSERT_EQ(geometries.size(), 3u);
        EXPECT_EQ(geometries[0], a);
        EXPECT_EQ(geometries[2].pts, 1.2);
        // The entry and a have different times, 1.2 and 1.0, so only their layouts are compared.
        EXPECT_TRUE(geometries[2].sameLayout(a));
    }
}

TEST_F(FrameObserverTest, JudgesTheCaptureGeometry) {
    struct Case {
        const char* name;
        std::optional<Rect> screen;
        std::optional<Rect> content;  // points, scale 2, picture 1920 x 1080
        std::optional<double> scale;
        std::optional<std::string> issue;
        // Defaulted so that rows expecting an issue can leave it out.
        InputRectangle pixels{};  // the content in pixels when accepted
    };
    const Rect display = Rect::make(0, 0, 960, 540);
    // The content may overshoot the picture by one pixel on a side: -0.5 points is -1 pixel and
    // passes, -0.75 points is -1.5 and does not. Absent or non-finite rectangles and scales that
    // are absent, non-finite or not above zero count as unavailable. Finite input that gives an
    // empty or oversized area counts as a mismatch, which includes 1e308 times 1e10, as that
    // overflows only in the multiplication.
    const Case cases[] = {
        {"exact fit", display, Rect::make(0, 0, 960, 540), 2.0, std::nullopt, {0, 0, 1920, 1080}},
        {"one pixel beyond every side",
         display,
         Rect::make(-0.5, -0.5, 961, 541),
         2.0,
         std::nullopt,
         {-1, -1, 1922, 1082}},
        {"1.5 pixels beyond the left", display, Rect::make(-0.75, 0, 960, 540), 2.0, kMismatch},
        {"1.5 pixels beyond the top", display, Rect::make(0, -0.75, 960, 540), 2.0, kMismatch},
        {"1.5 pixels beyond the right", display, Rect::make(0, 0, 960.75, 540), 2.0, kMismatch},
        {"1.5 pixels beyond the bottom", display, Rect::make(0, 0, 960, 540.75), 2.0, kMismatch},
        {"unnormalised rectangles",
         Rect::make(960, 540, -960, -540),
         Rect::make(960, 540, -960, -540),
         2.0,
         std::nullopt,
         {0, 0, 1920, 1080}},
        {"empty screen area", Rect::make(0, 0, 0, 540), Rect::make(0, 0, 960, 540), 2.0, kMismatch},
        {"empty content", display, Rect::make(0, 0, 960, 0), 2.0, kMismatch},
        {"content overflowing to infinity", display, Rect::make(0, 0, 1e308, 540), 1e10, kMismatch},
        {"no screen rectangle", std::nullopt, Rect::make(0, 0, 960, 540), 2.0, kGeometryMissing},
        {"no content rectangle", display, std::nullopt, 2.0, kGeometryMissing},
        {"no scale", display, Rect::make(0, 0, 960, 540), std::nullopt, kGeometryMissing},
        {"zero scale", display, Rect::make(0, 0, 960, 540), 0.0, kGeometryMissing},
        {"negative scale", display, Rect::make(0, 0, 960, 540), -2.0, kGeometryMissing},
        {"scale not a number", display, Rect::make(0, 0, 960, 540), kNan, kGeometryMissing},
        {"infinite scale", display, Rect::make(0, 0, 960, 540), kInf, kGeometryMissing},
        {"screen not a number", Rect::make(kNan, 0, 960, 540), Rect::make(0, 0, 960, 540), 2.0,
         kGeometryMissing},
        {"infinite content", display, Rect::make(0, 0, kInf, 540), 2.0, kGeometryMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFrameObserver observer;
        ScreenFrame f = frame(2.0);
        f.info->screenRect = c.screen;
        f.info->contentRect = c.content;
        f.info->scaleFactor = c.scale;
        observer.queue().async([&observer, f] { observer.didOutput(f, CaptureOutputType::screen); });
        const auto snapshot = observer.snapshot();
        // The frame counts as the first frame whatever its geometry.
        EXPECT_EQ(snapshot.firstVideo, 2.0);
        // Issue and geometry exclude each other: a frame that raises one of these issues leaves no
        // geometry entry.
        if (c.issue) {
            EXPECT_EQ(snapshot.issues, std::vector<std::string>{*c.issue});
            EXPECT_TRUE(snapshot.geometries.empty());
        } else {
            EXPECT_TRUE(snapshot.issues.empty());
            ASSERT_EQ(snapshot.geometries.size(), 1u);
            EXPECT_EQ(snapshot.geometries[0].content, c.pixels);
            // The same expectation serves every accepted row, including the one whose screen has
            // negative sizes: (960, 540, -960, -540) covers the same area and is stored
            // normalised.
            EXPECT_EQ(snapshot.geometries[0].screen, (InputRectangle{0, 0, 960, 540}));
        }
    }
}

TEST_F(FrameObserverTest, NamesEachIssueOnceInCodePointOrder) {
    // Ten faulty frames, the two kinds in turn, must still leave just two issue strings.
    for (int i = 0; i < 5; ++i) {
        ScreenFrame missing = frame(1 + i * 0.1);
        missing.info->contentRect.reset();
        deliver(missing);
        ScreenFrame outside = frame(1.05 + i * 0.1);
        // 2000 points at scale 2 is 4000 pixels, far beyond the 1920-pixel picture and its
        // one-pixel allowance.
        outside.info->contentRect = Rect::make(0, 0, 2000, 540);
        deliver(outside);
    }
    deliver(frame(2));
    const auto snapshot = observer_.snapshot();
    // "did not match" sorts before "was unavailable" though it arose second.
    EXPECT_EQ(snapshot.issues, (std::vector<std::string>{kMismatch, kGeometryMissing}));
    // Comes from the well-formed frame at 2 alone.
    EXPECT_EQ(snapshot.geometries.size(), 1u);
    EXPECT_DOUBLE_EQ(*snapshot.firstVideo, 1.0);
}

TEST_F(FrameObserverTest, SnapshotSeesEveryFrameHandedToTheQueueBeforeIt) {
    // Hold the queue so that the frames are still waiting when the snapshot is asked for.
    observer_.queue().async([] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i) {
        ScreenFrame f = frame(10 + i / 60.0);
        // Alternate two layouts so that every frame leaves its own entry.
        if (i % 2 == 1) f.info->screenRect = Rect::make(101, 50, 960, 540);
        deliver(f);
    }
    // Asked for while the queue is still held up, so the call has to wait its turn behind all 300
    // frames; reading the state at once would find few or none.
    const auto snapshot = observer_.snapshot();
    // Must stop the test on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(snapshot.geometries.size(), static_cast<size_t>(kFrames));
    EXPECT_NEAR(snapshot.geometries.back().pts, 10 + (kFrames - 1) / 60.0, 1e-6);
}

}  // namespace
}  // namespace kiv::recorder
