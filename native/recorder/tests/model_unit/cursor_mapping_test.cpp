// The cursor mapping on small snapshots and point lists. Every mapping's result must also go out in a
// take's report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/pipe.hpp"
#include "kiv/recorder/capture/cursor_mapping.hpp"
#include "kiv/recorder/session/event_writer.hpp"

namespace kiv::recorder {
namespace {

using Geometry = RecordingFrameObserver::Geometry;
using Layout = RecordingMouseCollector::Layout;
using Issues = std::set<std::string>;

// The issue names become std::string here so that the expected sets below can list them directly
// in braces.
const std::string kApproximate{issues::kPointerApproximate};
const std::string kNoTiming{issues::kTimingUnavailable};
const std::string kWindowStart{issues::kPlacedByWindowStart};
const std::string kClock{issues::kMouseClockUnaligned};
const std::string kNoGeometry{issues::kGeometryUnavailable};
const std::string kSlept{issues::kMachineSlept};

// A display of 1000 x 500 points recorded at 2000 x 1000 pixels: a fraction is x / 1000, y / 500.
const InputRectangle kScreen{0, 0, 1000, 500};
// The content fills the whole picture, so in the display example one point is two pixels on both
// axes and no border shifts a fraction.
const InputRectangle kContent{0, 0, 2000, 1000};

// A point without a kind yields a cursor sample but no entry in the mapping's events.
RecordedMousePoint sample(double host, double x, double y, bool pressed = false) {
    return {host, {x, y}, pressed, std::nullopt, 0};
}
// A point with a kind can yield both a cursor sample and an event. Wrapping "up" in std::string
// makes the comparison go by text instead of by pointer; every other kind, "drag" included, counts
// as pressed.
RecordedMousePoint event(double host, double x, double y, const char* kind, int64_t button = 0) {
    return {host, {x, y}, kind != std::string("up"), kind, button};
}

// The display example: the first frame came at stream time 10.0 s, the file's first picture is at
// 0.05 s and the segment starts at 3000 ms; the stream clock equals the host clock.
CursorMapping::Segment displaySegment() {
    // With these values a host time h lands at 3000 + (0.05 + (h - 10.0)) * 1000 ms, so 10.5 gives
    // 3550. The tests below change single fields and rely on this base.
    CursorMapping::Segment s;
    s.startMs = 3000;
    s.durationMs = 5000;
    s.fileVideoSeconds = 0.05;
    s.snapshot.firstVideo = 10.0;
    s.snapshot.firstVideoHost = 10.0;
    s.snapshot.geometries = {Geometry{10.0, kScreen, kContent, 2000, 1000}};
    // This lies half a second before the first frame, so measuring from the wrong origin shows:
    // host time 10.5 would come out at 4050 ms instead of 3550.
    s.startedHostSeconds = 9.5;
    s.streamSeconds = [](double host) { return std::optional<double>(host); };
    return s;
}

// Puts the mapping's samples, issues, segments and events into a manifest, sends it as a finished
// event through a pipe and checks how the text that comes out begins. It catches results that look
// right in memory but that the writer rejects.
void expectWritable(const CursorMapping& mapping) {
    RecorderManifest manifest;
    manifest.cursorSamples = mapping.cursor();
    manifest.recordingInput = RecordingInput::make({mapping.issues().begin(), mapping.issues().end()},
                                                   mapping.segments(), mapping.events());
    testing::Pipe out;
    EventWriter(out.write.get()).send(RecorderEvent::finished(manifest));
    // A report that cannot be written goes out as "failed".
    EXPECT_TRUE(out.drain().starts_with(R"({"type":"finished")"));
}

// The times are widened to double so that they compare directly with lists of plain numbers.
std::vector<double> sampleTimes(const CursorMapping& mapping) {
    std::vector<double> times;
    for (const auto& s : mapping.cursor()) times.push_back(static_cast<double>(s.timeMs));
    return times;
}

// The window is half open: it begins at the first picture, not at the segment's start, and leaves
// out a point exactly at its end.
TEST(CursorMapping, TheDisplayExampleAndItsWindow) {
    auto s = displaySegment();
    // The end of the window, computed as the mapping computes a point's time.
    const double endMs = 3000 + (0.05 + (14.95 - 10)) * 1000;
    s.durationMs = endMs - 3000;
    // Subtracting and adding 3000 again can change the last bits of a double. If the sum were not
    // exactly endMs, the point at 14.95 would no longer test the boundary.
    ASSERT_EQ(s.startMs + s.durationMs, endMs);
    s.points = {
        sample(9.9999, 500, 250),       // 3049.9 ms: before the first picture
        sample(10.0, 500, 250),         // 3050 ms
        event(10.5, 250, 100, "down"),  // 3550 ms
        sample(14.95, 500, 250),        // at the end: out
    };
    CursorMapping mapping;
    mapping.add(s);

    ASSERT_EQ(mapping.segments().size(), 1u);
    const auto& segment = mapping.segments()[0];
    EXPECT_EQ(segment.startMs, 3000);
    EXPECT_EQ(segment.capturedVideoSeconds, 10.0);
    EXPECT_EQ(segment.fileVideoSeconds, 0.05);
    ASSERT_EQ(segment.geometries.size(), 1u);
    EXPECT_EQ(segment.geometries[0], (RecordingInputGeometry{3050, kScreen, kContent, 2000, 1000}));

    EXPECT_EQ(sampleTimes(mapping), (std::vector<double>{3050, 3550}));
    ASSERT_EQ(mapping.events().size(), 1u);
    EXPECT_DOUBLE_EQ(mapping.events()[0].timeMs, 3550);
    // The event's own time is put into the expected value because the line before has already
    // checked it with a tolerance; the other fields must match exactly. The position is 250 / 1000
    // = 0.25 and 100 / 500 = 0.2.
    EXPECT_EQ(mapping.events()[0],
              (RecordingInputEvent{mapping.events()[0].timeMs, 0.25, 0.2, "down", 0, 0}));
    EXPECT_TRUE(mapping.issues().empty());
    expectWritable(mapping);
}

// Each case alters the display segment, then states which geometry the mapping settles on and
// which issues it reports.
TEST(CursorMapping, GeometriesAndIssuesByKindOfSegment) {
    struct Case {
        const char* name;
        std::function<void(CursorMapping::Segment&)> change;
        std::vector<RecordingInputGeometry> geometries;  // empty: the segment is left out
        Issues issues;
    };
    const Layout area{foundation::Rect::make(100, 50, 800, 600), 1600, 1200, true, true};
    // The time is the first picture's place in the recording, 3000 + 50 ms. It stays the same when
    // a layout supplies the rectangle, even in the case that has no frame at all.
    const RecordingInputGeometry areaGeometry{3050, {100, 50, 800, 600}, {0, 0, 1600, 1200}, 1600, 1200};
    const Case cases[] = {
        {"frame geometries", [](auto&) {}, {{3050, kScreen, kContent, 2000, 1000}}, {}},
        {"an area overrides frame geometries; its capture-geometry issue goes",
         [&](auto& s) {
             // The layout wins although the snapshot still holds a frame geometry. The snapshot's
             // issue disappears because the layout supplies what was missing, while the
             // collector's issue is passed on.
             s.layout = area;
             s.snapshot.issues = {kNoGeometry};
             s.collectorIssues = {kSlept};
         },
         {areaGeometry},
         {kSlept}},
        {"a window without frame geometry is placed by where it started",
         [&](auto& s) {
             // With both flags false the layout serves as a fallback: the geometry issue stays and
             // the window-start issue joins it.
             s.layout = Layout{foundation::Rect::make(100, 50, 800, 600), 1600, 1200, false, false};
             s.snapshot.geometries.clear();
             s.snapshot.issues = {kNoGeometry};
         },
         {areaGeometry},
         {kNoGeometry, kWindowStart}},
        {"an exact layout without a frame keeps the capture-geometry issue",
         [&](auto& s) {
             s.layout = area;
             // The snapshot must be reset before its issue is set, or the reset would wipe the
             // issue. Having no first frame is what adds the approximate issue.
             s.snapshot = {};
             s.snapshot.issues = {kNoGeometry};
         },
         {areaGeometry},
         {kApproximate, kNoGeometry}},
        {"a layout drawn from a flipped rectangle",
         [&](auto& s) {
             // Negative sizes run back from the far corner: 900 - 800 = 100 and 650 - 600 = 50,
             // which is the same area as above.
             s.layout = Layout{foundation::Rect::make(900, 650, -800, -600), 1600, 1200, true, true};
         },
         {areaGeometry},
         {}},
        {"no frame and no layout", [](auto& s) { s.snapshot = {}; }, {}, {kApproximate, kNoTiming}},
        {"frames without geometry and a layout of no size",
         [](auto& s) {
             // The first frame's time is kept here, so the result lacks the approximate issue that
             // the case before it reports.
             s.snapshot.geometries.clear();
             s.layout = Layout{foundation::Rect::make(0, 0, 0, 500), 2000, 1000, true, false};
         },
         {},
         {kNoTiming}},
        {"a layout of a picture of no size",
         [](auto& s) {
             s.snapshot.geometries.clear();
             s.layout = Layout{foundation::Rect::make(0, 0, 1000, 500), 0, 1000, true, false};
         },
         {},
         {kNoTiming}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = displaySegment();
        // The point is inside every usable rectangle and window of the table. Without a frame it
        // counts from 9.5 and lands at 4050 ms, still before the end at 8000, so each kept segment
        // yields exactly one sample.
        s.points = {event(10.5, 500, 250, "down")};
        c.change(s);
        CursorMapping mapping;
        mapping.add(s);
        // Checked for both outcomes, since a segment that is left out still reports its issues.
        EXPECT_EQ(mapping.issues(), c.issues);
        if (c.geometries.empty()) {
            EXPECT_TRUE(mapping.segments().empty());
            EXPECT_TRUE(mapping.cursor().empty());
            EXPECT_TRUE(mapping.events().empty());
            EXPECT_EQ(mapping.lastMotionMs(), 0);
        } else {
            ASSERT_EQ(mapping.segments().size(), 1u);
            EXPECT_EQ(mapping.segments()[0].geometries, c.geometries);
            EXPECT_EQ(mapping.cursor().size(), 1u);
        }
        expectWritable(mapping);
    }
}

TEST(CursorMapping, WithoutAFrameTheCollectorStartIsTheFileStart) {
    auto s = displaySegment();
    s.snapshot = {};
    s.layout = Layout{foundation::Rect::make(0, 0, 1000, 500), 2000, 1000, true, false};
    // Moved away from the default 9.5 so that the expected time can come from this value alone:
    // the point follows it by 0.5 s.
    s.startedHostSeconds = 20;
    s.points = {sample(20.5, 500, 250)};
    CursorMapping mapping;
    mapping.add(s);
    // 3000 + (0.05 + 0.5) * 1000
    EXPECT_EQ(sampleTimes(mapping), std::vector<double>{3550});
    EXPECT_EQ(mapping.segments().at(0).capturedVideoSeconds, 0);
}

TEST(CursorMapping, ALeftOutSegmentDoesNotCountInEventNumbers) {
    CursorMapping mapping;
    auto lost = displaySegment();
    lost.snapshot = {};
    lost.points = {event(10.5, 500, 250, "down")};
    mapping.add(lost);

    auto kept = displaySegment();
    kept.startMs = 9000;
    kept.points = {event(10.5, 500, 250, "down")};
    mapping.add(kept);
    ASSERT_EQ(mapping.events().size(), 1u);
    // The number is an index into the kept segments, so the second segment added is 0. Counting
    // the lost one would make the event point past the end of the list.
    EXPECT_EQ(mapping.events()[0].segment, 0);
    // The issues of the lost segment remain after a good one is added.
    EXPECT_EQ(mapping.issues(), (Issues{kApproximate, kNoTiming}));
    expectWritable(mapping);
}

TEST(CursorMapping, MotionAndTheLastMotionTime) {
    auto s = displaySegment();
    s.startMs = 3000.75;
    s.points = {
        sample(10.1, 500, 250),    // the take's first sample: no motion
        sample(10.2, 500.4, 250),  // 0.0004 of the width: no motion
        sample(10.3, 501.0, 250),  // 0.0006: motion
        sample(10.4, 501.0, 250.2),
    };
    CursorMapping mapping;
    mapping.add(s);
    std::vector<int64_t> lastMotion;
    for (const auto& sample : mapping.cursor()) lastMotion.push_back(sample.lastMotionMs);
    // The first two carry the segment's start, 3000.75 rounded down. The third moves at 3350.75
    // ms, which rounds to its sample time 3351. The fourth shifts by 0.2 / 500 = 0.0004 of the
    // height, too little, and keeps 3351.
    EXPECT_EQ(lastMotion, (std::vector<int64_t>{3000, 3000, 3351, 3351}));

    // A next segment starts its samples at its own start unless the pointer moved since the last one.
    auto still = displaySegment();
    still.startMs = 9000.5;
    // The same position as the previous segment's last sample, so the result is this segment's
    // start rounded down, not the earlier 3351.
    still.points = {sample(10.1, 501.0, 250.2)};
    mapping.add(still);
    EXPECT_EQ(mapping.cursor().back().lastMotionMs, 9000);
    auto moved = displaySegment();
    moved.startMs = 20000;
    moved.points = {sample(10.1, 700, 250.2)};
    mapping.add(moved);
    // The first sample of a segment is compared with the last one of the segment before: 501 to
    // 700 is motion, at 20000 + (0.05 + 0.1) * 1000 ms.
    EXPECT_EQ(mapping.cursor().back().lastMotionMs, 20150);
    EXPECT_EQ(mapping.lastMotionMs(), 20150);
    expectWritable(mapping);
}

TEST(CursorMapping, SamplesRoundEventsKeepTheirTime) {
    auto s = displaySegment();
    s.startMs = 1234.5;
    s.fileVideoSeconds = 0;
    s.points = {event(10.0, 500, 250, "down")};
    CursorMapping mapping;
    mapping.add(s);
    ASSERT_EQ(mapping.cursor().size(), 1u);
    // Three roundings of 1234.5 meet here: the sample's time goes up to 1235, its last motion is
    // the segment's start rounded down to 1234, and the event below keeps the half.
    EXPECT_EQ(mapping.cursor()[0], (RecorderCursorSample{1235, 0.5, 0.5, true, true, 1234}));
    ASSERT_EQ(mapping.events().size(), 1u);
    EXPECT_EQ(mapping.events()[0].timeMs, 1234.5);
}

// Position and order are judged separately for samples and events: a sample is kept with its
// position limited to 0..1 and marked not visible, where an event is dropped.
TEST(CursorMapping, PointsOutsideTheCaptureAndOutOfOrderEvents) {
    auto s = displaySegment();
    s.streamSeconds = [](double host) -> std::optional<double> {
        if (host == 11.0) return 10.2;  // a clock that steps back
        return host;
    };
    // The first two are deliberately out of host order, so the expected list also proves the
    // sorting. The last one maps to 3250 ms, before the "up" at 3750, and loses its event but not
    // its sample.
    s.points = {
        event(10.6, -10, 600, "down"),   // outside: a limited sample, no event
        event(10.5, 1000, 250, "down"),  // the right edge is outside
        event(10.7, 999, 499, "up", 1),
        event(11.0, 500, 250, "drag"),  // maps before the last event: left out
    };
    CursorMapping mapping;
    mapping.add(s);
    std::vector<std::tuple<double, double, bool>> samples;
    for (const auto& c : mapping.cursor()) samples.emplace_back(c.x, c.y, c.visible);
    // Sorted by host time: 10.5, 10.6, 10.7, 11.0.
    EXPECT_EQ(samples, (std::vector<std::tuple<double, double, bool>>{
                           {1, 0.5, false}, {0, 1, false}, {0.999, 0.998, true}, {0.5, 0.5, true}}));
    ASSERT_EQ(mapping.events().size(), 1u);
    EXPECT_EQ(mapping.events()[0].kind, "up");
    EXPECT_EQ(mapping.events()[0].button, 1);
    expectWritable(mapping);
}

TEST(CursorMapping, PointsTheClockCannotConvertAreLeftOutWithOneIssue) {
    auto s = displaySegment();
    // The return type must be spelled out because nullopt and a double would otherwise be deduced
    // as different types. A missing result and an infinite one are to be treated alike.
    s.streamSeconds = [](double host) -> std::optional<double> {
        if (host == 10.2) return std::nullopt;
        if (host == 10.3) return std::numeric_limits<double>::infinity();
        return host;
    };
    s.points = {sample(10.1, 1, 1), sample(10.2, 2, 2), sample(10.3, 3, 3), sample(10.4, 4, 4)};
    CursorMapping mapping;
    mapping.add(s);
    EXPECT_EQ(sampleTimes(mapping), (std::vector<double>{3150, 3450}));
    EXPECT_EQ(mapping.issues(), Issues{kClock});
    expectWritable(mapping);
}

TEST(CursorMapping, GeometriesFollowThePointsTime) {
    auto s = displaySegment();
    const InputRectangle right{1000, 0, 1000, 500};
    s.snapshot.geometries = {Geometry{10.0, kScreen, kContent, 2000, 1000},
                             Geometry{11.0, right, kContent, 2000, 1000}};
    // The same position is judged by two rectangles. At 10.9 the first still applies and 1500 is
    // beyond its width; at exactly 11.0 the second takes over, giving (1500 - 1000) / 1000 = 0.5.
    s.points = {sample(10.9, 1500, 250), sample(11.0, 1500, 250)};
    CursorMapping mapping;
    mapping.add(s);
    ASSERT_EQ(mapping.cursor().size(), 2u);
    EXPECT_FALSE(mapping.cursor()[0].visible);
    EXPECT_TRUE(mapping.cursor()[1].visible);
    EXPECT_EQ(mapping.cursor()[1].x, 0.5);
    // A geometry's time is converted like a point's: 3000 + (0.05 + 1.0) * 1000.
    EXPECT_EQ(mapping.segments()[0].geometries[1].timeMs, 4050);
}

}  // namespace
}  // namespace kiv::recorder
