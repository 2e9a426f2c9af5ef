/*
 * Checks how a cut-out's frame range, frame rate and time estimate are derived from timed samples
 * and measured timings. The range tests build a timeline, pass it to intersectTimeline with
 * optional bounds in seconds, and compare the whole-frame range that comes back; one of them hands
 * its exact bounds on to selectRangeAt to show that the render picks the same frames. The
 * remaining tests cover the fallback for the frame rate, the estimate's arithmetic and limits, and
 * the JSON form of an estimate.
 */
#include "kiv/cutout/media_metadata.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "kiv/cutout/cutout_report.hpp"

namespace kiv::cutout {
namespace {

using foundation::MediaTime;

// `count` frames of 1/`rate` s from `first` (in frames), on the timescale `rate`.
std::vector<TimedSample> framesAt(int32_t rate, int64_t count, int64_t first = 0) {
    // Times stay exact fractions, so the tests can compare them without rounding. framesAt(30, 60,
    // 30), for one, covers 1 s to 3 s.
    std::vector<TimedSample> timeline;
    for (int64_t i = 0; i < count; ++i)
        timeline.push_back({MediaTime::make(first + i, rate), MediaTime::make(1, rate)});
    return timeline;
}

TEST(IntersectTimeline, SnapsOutwardToWholeFrames) {
    struct Case {
        const char* name;
        std::optional<double> from, to;
        // firstFrame is an index into the source timeline and frames is the number kept; the
        // seconds are the expected bounds after snapping.
        size_t firstFrame, frames;
        double fromSeconds, toSeconds;
    };
    // A frame is kept if any part of it lies in the range. From 0.2 to 0.35 at 30 fps, the start
    // is exactly frame 6 and the end falls inside frame 10 (0.333 to 0.367 s), so frames 6 to 10
    // are kept and the range ends at 11/30 s.
    const std::vector<Case> cases{
        {"no range", std::nullopt, std::nullopt, 0, 60, 0, 2},
        {"a start inside a frame takes that frame", 1.01, std::nullopt, 30, 30, 1.0, 2},
        {"an end at a frame's start leaves it out", std::nullopt, 1.0, 0, 30, 0, 1.0},
        {"a start at a frame's end leaves it out", 1.0, 1.5, 30, 15, 1.0, 1.5},
        {"an end inside a frame takes it", 0.2, 0.35, 6, 5, 0.2, 11.0 / 30},
        {"bounds beyond the timeline are clamped", -4, 99, 0, 60, 0, 2},
    };
    const auto timeline = framesAt(30, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto range = intersectTimeline(timeline, c.from, c.to);
        ASSERT_TRUE(range) << range.error().message();
        ASSERT_EQ(range->timeline.size(), c.frames);
        EXPECT_EQ(range->timeline.front(), timeline[c.firstFrame]);
        EXPECT_DOUBLE_EQ(range->fromSeconds, c.fromSeconds);
        EXPECT_DOUBLE_EQ(range->toSeconds, c.toSeconds);
        EXPECT_EQ(range->from, timeline[c.firstFrame].time);
        // The end is exclusive: the start of the last kept frame plus its duration, not the start
        // of that frame.
        EXPECT_EQ(range->to, timeline[c.firstFrame + c.frames - 1].time + MediaTime::make(1, 30));
    }
}

TEST(IntersectTimeline, TheExactBoundsSelectTheSameFramesForTheRender) {
    // At 7 fps the range (0.2, 0.35) holds the frames at 1/7 and 2/7 s. Its end, 3/7 s, taken back
    // from seconds to 1/600000 s rounds up past the frame at 3/7 s and would take that one in too.
    const auto timeline = framesAt(7, 10);
    auto range = intersectTimeline(timeline, 0.2, 0.35);
    ASSERT_TRUE(range);
    ASSERT_EQ(range->timeline.size(), 2u);
    // Exact bounds are passed as MediaTime, so 3/7 s stays 3/7 s and the frame that starts there
    // is left out.
    auto exact = selectRangeAt(timeline, range->from, range->to, std::nullopt);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->samples, range->timeline);
    // Here 3/7 s becomes 257142.857 units of 1/600000 s and is rounded to 257143, just past the
    // start of the third frame, which is why three samples come back.
    auto fromSeconds = selectRange(timeline, range->fromSeconds, range->toSeconds, std::nullopt);
    ASSERT_TRUE(fromSeconds);
    EXPECT_EQ(fromSeconds->samples.size(), 3u);
}

TEST(IntersectTimeline, Refusals) {
    struct Case {
        std::vector<TimedSample> timeline;
        std::optional<double> from, to;
        const char* message;
    };
    // Two frames with a gap between them.
    const std::vector<TimedSample> gapped{{MediaTime::make(0, 10), MediaTime::make(1, 10)},
                                          {MediaTime::make(5, 10), MediaTime::make(1, 10)}};
    // Bounds that only touch the timeline count as outside it: a start at 2.0 s is the exact end
    // of 60 frames at 30 fps, and an end at 1.0 s is the exact start of the shifted one. The
    // gapped timeline differs, since 0.2 to 0.3 s lies within its span but meets no frame, and so
    // it gets its own message.
    const std::vector<Case> cases{
        {{}, std::nullopt, std::nullopt, kNoTimedFrames},
        {framesAt(30, 60), 2.0, std::nullopt, kRangeOutsideTimeline},
        {framesAt(30, 60), 5.0, std::nullopt, kRangeOutsideTimeline},
        {framesAt(30, 60, 30), std::nullopt, 1.0, kRangeOutsideTimeline},
        {framesAt(30, 60), 0.5, 0.5, kRangeOutsideTimeline},
        {gapped, 0.2, 0.3, kRangeWithoutFrames},
    };
    for (const Case& c : cases) {
        auto range = intersectTimeline(c.timeline, c.from, c.to);
        ASSERT_FALSE(range) << c.message;
        EXPECT_EQ(range.error().message(), c.message);
    }
}

// The estimate and the bake take the source's range in seconds: where damage ended the timeline, a
// range that does not end by its end is refused, as the render's selection is.
TEST(IntersectTimeline, ARangeThatRunsOnPastTheDamageIsRefused) {
    const auto timeline = framesAt(30, 60);  // 2 s
    const std::string refusal =
        "The input's time table is damaged after 2.000 seconds: the video from there on cannot be cut out.";
    struct Case {
        std::optional<double> from, to;
        bool refused;
    };
    // An open end counts as running on past the damage, while an end at exactly 2.0 s is accepted.
    // A start at 3.0 s gets the damage sentence too, not the one for a range outside the timeline.
    const Case cases[] = {
        {{}, {}, true}, {1.0, 2.5, true}, {3.0, {}, true}, {{}, 2.0, false}, {0.5, 1.0, false}};
    for (const Case& c : cases) {
        auto range = intersectTimeline(timeline, c.from, c.to, true);
        EXPECT_EQ(bool(range), !c.refused);
        if (!range) {
            EXPECT_EQ(range.error().message(), refusal);
        }
    }
}

TEST(MediaMetadata, FrameRateFromTheTrackOrTheFirstFrame) {
    struct Case {
        float nominal;
        std::vector<TimedSample> timeline;
        double frameRate;
    };
    // The first rate is a float widened to double, so the expected value shows the float's
    // rounding and not 30000/1001 exactly. A nominal rate of 0 falls back to the first frame's
    // duration: 4/100 s gives 25.
    const std::vector<Case> cases{
        {float(30000.0 / 1001.0), framesAt(30, 10), 29.970029830932617},
        {0, {{MediaTime::make(0, 100), MediaTime::make(4, 100)}}, 25},
        // Frames of no duration: the one inside the range gives no finite rate.
        {0,
         {{MediaTime::make(0, 10), MediaTime::make(0, 10)},
          {MediaTime::make(1, 10), MediaTime::make(0, 10)},
          {MediaTime::make(2, 10), MediaTime::make(0, 10)}},
         std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        auto metadata = MediaMetadata::make(320, 240, {}, c.nominal, c.timeline, std::nullopt, std::nullopt);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->frameRate, c.frameRate);
    }
}

TEST(ModelEstimate, Arithmetic) {
    struct Case {
        int64_t frames;
        double decodePerSample;
        // The first time is the warm-up and is counted once. The mean of the rest, plus the decode
        // time, is charged for each frame after the first with a margin of a quarter, and the
        // total is rounded up to whole seconds.
        std::vector<double> masker;
        double startup;
        int64_t expected;
    };
    const std::vector<Case> cases{
        {1, 0.2, {0.5, 0.1, 0.1}, 1.2, 2},  // only the warm-up: ceil(1.2 + 0.5)
        {1, 0, {0.01}, 0, 1},               // never below a second
        {0, 0, {0.01}, 0.3, 1},
        // (0.02 + mean(0.1, 0.3)) * 99 * 1.25 + 2 + 0.5 = 29.725
        {100, 0.02, {0.5, 0.1, 0.3}, 2, 30},
        // One masker time is both the warm-up and the steady time.
        {11, 0, {0.4}, 0, 6},  // 0.4 * 10 * 1.25 + 0.4 = 5.4
    };
    for (const Case& c : cases) {
        auto estimate = ModelEstimate::fromTimings(c.frames, c.decodePerSample, c.masker, c.startup);
        ASSERT_TRUE(estimate) << c.frames;
        EXPECT_EQ(*estimate, c.expected) << c.frames;
    }
    // Converting a non-finite double to an integer is undefined in C++, so these have to be
    // refused before the estimate is turned into an int64_t.
    for (const double startup :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        auto estimate = ModelEstimate::fromTimings(2, 0, {0.1}, startup);
        ASSERT_FALSE(estimate);
        EXPECT_EQ(estimate.error().message(), kEstimateOutOfRange);
    }
    // The sum stays finite but is too large: about 9.22e18 frames times 1.1 s times 1.25 is
    // roughly 1.27e19, beyond what int64_t can hold.
    auto enormous = ModelEstimate::fromTimings(std::numeric_limits<int64_t>::max(), 1, {0.1}, 0);
    ASSERT_FALSE(enormous);
    EXPECT_EQ(enormous.error().message(), kEstimateOutOfRange);
}

TEST(EstimateReport, RepeatsTheChosenModelAsItsOneAlternative) {
    MediaMetadata metadata;
    metadata.width = 1920;
    metadata.height = 1080;
    metadata.frameCount = 90;
    metadata.durationSeconds = 3.003;
    auto text = reportText(toJson(EstimateReport(metadata, "auto", 12)));
    ASSERT_TRUE(text);
    // Both sides are parsed first, so key order and spacing don't matter here, unlike in a
    // comparison of printed text.
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(R"({
        "alternatives": [{"estimateSeconds": 12, "label": "macOS Subject Lifting", "model": "auto"}],
        "durationSeconds": 3.003, "estimateSeconds": 12, "frames": 90, "height": 1080,
        "label": "macOS Subject Lifting", "model": "auto", "width": 1920})"));
    // "auto" is shown under a display name, but "ben2" is its own label.
    EXPECT_EQ(EstimateReport(metadata, "ben2", 3).label, "ben2");
}

}  // namespace
}  // namespace kiv::cutout
