#include "kiv/cutout/presentation_timeline.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::cutout {
namespace {
using foundation::MediaTime;
using foundation::MediaTimeRange;
using video_core::CutoutError;
using video_core::DecodedFrame;

// Frame `i` of a 30 fps timeline, on the coarsest timescale that holds it: halving a duration
// there would round, so the snapping rules must compare exactly.
MediaTime frames(int64_t i) {
    return MediaTime::make(i, 30);
}
MediaTime seconds(double s) {
    return MediaTime::fromSeconds(s, 600000);
}

std::vector<TimedSample> timeline30(int64_t first, int64_t count) {
    std::vector<TimedSample> samples;
    for (int64_t i = first; i < first + count; ++i) samples.push_back({frames(i), frames(1)});
    return samples;
}

media::TimeMapping mapping(const MediaTime& sourceStart, const MediaTime& targetStart) {
    return {MediaTimeRange{sourceStart, MediaTime::make(1, 1)},
            MediaTimeRange{targetStart, MediaTime::make(1, 1)}};
}

TEST(SnappedOffset, SnapsTheEditSourceStartOnlyWithinHalfTheFirstFrame) {
    const auto samples = timeline30(0, 30);
    const MediaTime target = MediaTime::make(1, 2);
    struct Case {
        const char* name;
        MediaTime sourceStart;
        MediaTime snapped;
    };
    const Case cases[] = {
        {"10 ms after a sample", frames(1) + seconds(0.01), frames(1)},
        {"half-way between two samples: the earlier", MediaTime::make(1, 60), frames(0)},
        {"half-way between two later samples", MediaTime::make(7, 60), frames(3)},
        {"on a sample", frames(12), frames(12)},
        {"20 ms after the last sample", frames(29) + seconds(0.02), frames(29) + seconds(0.02)},
        {"before the first sample by more than half a frame", -seconds(0.02), -seconds(0.02)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(snappedOffset(mapping(c.sourceStart, target), samples), target - c.snapped);
    }
    EXPECT_EQ(snappedOffset(std::nullopt, samples), MediaTime::zero());
    EXPECT_EQ(snappedOffset(mapping(seconds(0.01), target), {}), target - seconds(0.01));
}

TEST(SnappedOffset, HalfOfTheFirstSamplesDurationBoundsTheSnap) {
    // A long first frame widens the snap for every later sample.
    std::vector<TimedSample> samples{{frames(0), frames(4)}, {frames(4), frames(1)}, {frames(5), frames(1)}};
    EXPECT_EQ(snappedOffset(mapping(frames(6), MediaTime::zero()), samples), -frames(5));
    samples.front().duration = frames(1);
    EXPECT_EQ(snappedOffset(mapping(frames(6), MediaTime::zero()), samples), -frames(6));
}

TEST(PresentationTimeline, SortsStablySkipsInvalidTimesAndShifts) {
    const MediaTime one = frames(1);
    const std::vector<TimedSample> stored{
        {frames(2), one},
        {frames(0), one},
        {MediaTime::invalid(), one},
        {frames(3), MediaTime::make(1, 60)},
        {frames(1), MediaTime::invalid()},
        {frames(3), one},
        {frames(1), one},
    };
    const std::vector<TimedSample> sorted{
        {frames(0), one}, {frames(1), one}, {frames(2), one}, {frames(3), MediaTime::make(1, 60)},
        {frames(3), one},
    };
    EXPECT_EQ(presentationTimeline(stored, std::nullopt), sorted);

    // Media from frame 2 shown at zero: the two frames before it go, the one moved to zero stays.
    const std::vector<TimedSample> shifted{
        {frames(0), one}, {frames(1), MediaTime::make(1, 60)}, {frames(1), one}};
    EXPECT_EQ(presentationTimeline(stored, mapping(frames(2), MediaTime::zero())), shifted);

    // An empty edit of half a second before media that starts on frame 0.
    const auto later =
        presentationTimeline(timeline30(0, 3), mapping(MediaTime::zero(), MediaTime::make(1, 2)));
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0].time, MediaTime::make(15, 30));
    EXPECT_EQ(later[2].time, MediaTime::make(17, 30));
}

// A time table that claims more than a movie can state (sample durations of 2^32 - 1 ticks, as a
// damaged or crafted file holds) is damaged timing: its samples have no place on the timeline.
TEST(PresentationTimeline, LeavesOutWhatDamagedTimingPutsBeyondOneSample) {
    constexpr int32_t kScale = 10240;
    constexpr int64_t kDamaged = 4294967295;  // 2^32 - 1
    constexpr int64_t kLongest = 2147483647;  // 2^31 - 1, the most a movie states of one sample
    const auto ticks = [](int64_t t) { return MediaTime::make(t, kScale); };
    // Samples as stored in decode order: each starts where the durations before it end.
    const auto stored = [&](const std::vector<int64_t>& durations) {
        std::vector<TimedSample> samples;
        int64_t at = 0;
        for (const int64_t d : durations) {
            samples.push_back({ticks(at), ticks(d)});
            at += d;
        }
        return samples;
    };
    struct Case {
        const char* name;
        std::vector<int64_t> durations;
        size_t kept;  // the first samples, as stored
        bool endsAtDamage;  // frames follow that the damage put out of reach
    };
    const Case cases[] = {
        {"every duration damaged", {kDamaged, kDamaged, kDamaged, kDamaged}, 0, false},
        {"the last duration damaged", {1024, 1024, 1024, kDamaged}, 3, false},
        {"a damaged duration moves the frames after it out of reach", {1024, kDamaged, 1024, 1024}, 1, true},
        {"the longest duration a movie states", {1024, kLongest, 1024}, 3, false},
        {"just beyond it", {1024, kLongest + 1, 1024}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = stored(c.durations);
        const std::vector<TimedSample> kept(samples.begin(), samples.begin() + long(c.kept));
        const SourceTimeline timeline = sourceTimeline(samples, std::nullopt);
        EXPECT_EQ(timeline.samples, kept);
        EXPECT_EQ(timeline.endsAtDamage, c.endsAtDamage);
    }
    // A duration that is no number at all.
    EXPECT_EQ(presentationTimeline({{ticks(0), ticks(1024)}, {ticks(1024), MediaTime::positiveInfinity()}},
                                   std::nullopt),
              (std::vector<TimedSample>{{ticks(0), ticks(1024)}}));
    const auto none = presentationTimeline(stored({kDamaged, kDamaged}), std::nullopt);
    EXPECT_EQ(selectRange(none, {}, {}, {}).error(), CutoutError::failed(kNoTimedSamples));
}

// Where damage ended the timeline, a range that runs on to its end would lose the frames past the
// damage without a word: it is refused, naming the time up to which the source can be cut out.
TEST(SelectRange, ARangeThatRunsOnPastTheDamageIsRefusedNamingIt) {
    // Four frames of 0.1 s, then three that damage put 2^32 - 1 ticks further on.
    const auto tenths = [](int64_t t) { return MediaTime::make(t, 10); };
    std::vector<TimedSample> stored;
    for (int64_t i = 0; i < 4; ++i) stored.push_back({tenths(i), tenths(1)});
    for (int64_t i = 0; i < 3; ++i) stored.push_back({tenths(4294967295 + i), tenths(1)});
    const SourceTimeline timeline = sourceTimeline(stored, std::nullopt);
    ASSERT_EQ(timeline.samples.size(), 4u);
    ASSERT_TRUE(timeline.endsAtDamage);
    const std::string refusal =
        "The input's time table is damaged after 0.400 seconds: the video from there on cannot be cut out.";
    struct Case {
        const char* name;
        std::optional<MediaTime> from, to;
        std::optional<int64_t> limit;
        size_t selected;  // 0: refused
    };
    const Case cases[] = {
        {"no bounds", {}, {}, {}, 0},
        {"a start past the damage", seconds(1), {}, {}, 0},
        {"an end past the damage", {}, seconds(0.5), {}, 0},
        {"an end at the damage", {}, seconds(0.4), {}, 4},
        {"an end before it", seconds(0.1), seconds(0.3), {}, 2},
        {"a frame limit that the frames before the damage fill", {}, {}, 4, 4},
        {"a frame limit they cannot fill", seconds(0.1), {}, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto selection = selectRangeAt(timeline.samples, c.from, c.to, c.limit, timeline.endsAtDamage);
        if (c.selected == 0) {
            ASSERT_FALSE(selection);
            EXPECT_EQ(selection.error().message(), refusal);
        } else {
            ASSERT_TRUE(selection) << selection.error().message();
            EXPECT_EQ(selection->samples.size(), c.selected);
        }
    }
    // The time named is rounded down, so that a range up to it never reaches past the damage.
    EXPECT_EQ(
        damagedTimingError(MediaTime::make(2, 3)).message(),
        "The input's time table is damaged after 0.666 seconds: the video from there on cannot be cut out.");
}

TEST(SelectRange, SelectsAndSnapsTheRequestedRange) {
    struct Case {
        const char* name;
        int64_t firstFrame;  // of a one-second timeline
        std::optional<double> from, to;
        std::optional<int64_t> limit;
        MediaTime rangeStart;
        MediaTime firstSelected;
        size_t count;
    };
    const Case cases[] = {
        {"no bounds", 0, {}, {}, {}, frames(0), frames(0), 30},
        {"from a sample", 0, 0.5, {}, {}, frames(15), frames(15), 15},
        {"10 ms after a sample snaps back", 0, 0.51, {}, {}, frames(15), frames(15), 15},
        {"within half a frame before a sample snaps on", 0, 0.52, {}, {}, frames(16), frames(16), 14},
        {"exactly half-way stays", 0, 0.5 + 1.0 / 60, {}, {}, MediaTime::make(31, 60), frames(16), 14},
        {"from before the first sample", 6, 0.1, {}, {}, frames(6), frames(6), 30},
        {"to beyond the end", 0, {}, 5.0, {}, frames(0), frames(0), 30},
        {"to inside", 0, 0.2, 0.5, {}, frames(6), frames(6), 9},
        {"to within a frame of the end", 0, {}, 0.99, {}, frames(0), frames(0), 30},
        {"limit 1", 0, 0.5, {}, 1, frames(15), frames(15), 1},
        {"limit 5", 0, {}, {}, 5, frames(0), frames(0), 5},
        {"limit beyond the selection", 0, {}, {}, 1000, frames(0), frames(0), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto timeline = timeline30(c.firstFrame, 30);
        auto selection = selectRange(timeline, c.from, c.to, c.limit);
        ASSERT_TRUE(selection.ok()) << selection.error().errorDescription();
        EXPECT_EQ(selection->rangeStart, c.rangeStart);
        ASSERT_EQ(selection->samples.size(), c.count);
        EXPECT_EQ(selection->samples.front().time, c.firstSelected);
        // The selection is a run of the timeline, in its order.
        for (size_t i = 1; i < c.count; ++i)
            EXPECT_EQ(selection->samples[i].time, selection->samples[i - 1].time + frames(1));
        const auto requested = selection->requestedTimes();
        ASSERT_EQ(requested.size(), c.count);
        EXPECT_EQ(requested.back(), selection->samples.back().time);
    }
}

TEST(SelectRange, OutputTimesCountFromTheRangeStart) {
    auto onSample = selectRange(timeline30(0, 30), 0.5, {}, {});
    ASSERT_TRUE(onSample.ok());
    EXPECT_EQ(onSample->outputTime(onSample->samples.front().time), MediaTime::zero());
    auto halfWay = selectRange(timeline30(0, 30), 0.5 + 1.0 / 60, {}, {});
    ASSERT_TRUE(halfWay.ok());
    EXPECT_EQ(halfWay->outputTime(halfWay->samples.front().time), MediaTime::make(1, 60));
    EXPECT_EQ(halfWay->outputTime(halfWay->samples.back().time),
              MediaTime::make(29, 30) - MediaTime::make(31, 60));
}

TEST(SelectRange, RefusesRangesWithoutFrames) {
    struct Case {
        const char* name;
        std::vector<TimedSample> timeline;
        std::optional<double> from, to;
        const char* message;
    };
    const Case cases[] = {
        {"from the end", timeline30(0, 30), 1.0, {}, kRangeOutsideTimeline},
        {"from after the end", timeline30(0, 30), 2.5, {}, kRangeOutsideTimeline},
        {"to before the first sample", timeline30(6, 30), {}, 0.1, kRangeOutsideTimeline},
        {"to before from", timeline30(0, 30), 0.6, 0.4, kRangeOutsideTimeline},
        {"10 ms from half-way between samples", timeline30(0, 30), 0.5 + 1.0 / 60, 0.5 + 1.0 / 60 + 0.01,
         kNoTimedSamples},
        {"empty timeline", {}, {}, {}, kNoTimedSamples},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto selection = selectRange(c.timeline, c.from, c.to, {});
        ASSERT_FALSE(selection.ok());
        EXPECT_EQ(selection.error(), CutoutError::failed(c.message));
    }
}

class PresentationOrderTest : public ::testing::Test {
  protected:
    // Frames share one small buffer; the duration tells frames at one time apart.
    DecodedFrame frame(int64_t index, int64_t tag = 1) const { return {buffer_, frames(index), frames(tag)}; }
    static std::vector<MediaTime> times(std::initializer_list<int64_t> indices) {
        std::vector<MediaTime> out;
        for (int64_t i : indices) out.push_back(frames(i));
        return out;
    }

  private:
    media::PixelBuffer buffer_ = *media::PixelBuffer::create(2, 2, media::PixelFormat::bgra);
};

TEST_F(PresentationOrderTest, HandsDecodeOrderOnInPresentationOrder) {
    PresentationOrder order{times({0, 1, 2, 3}), 0};
    std::vector<DecodedFrame> pending;
    std::vector<MediaTime> delivered;
    // After each decoded frame, everything that is due is taken.
    const std::vector<std::vector<int64_t>> expectedAfter{{0}, {}, {1}, {2, 3}};
    const int64_t decodeOrder[] = {0, 3, 1, 2};  // I, P, B, B
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        pending.push_back(frame(decodeOrder[i]));
        std::vector<int64_t> taken;
        while (auto next = order.takeNext(pending)) taken.push_back(next->presentationTime.value);
        EXPECT_EQ(taken, expectedAfter[i]);
    }
    EXPECT_TRUE(order.isComplete());
    EXPECT_TRUE(pending.empty());
}

TEST_F(PresentationOrderTest, DropsFramesThatAreNotWanted) {
    // Frames before the first requested time, and one between requested times, go.
    PresentationOrder order{times({2, 4}), 0};
    std::vector<DecodedFrame> pending{frame(0), frame(3), frame(1), frame(2), frame(4)};
    auto first = order.takeNext(pending);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->presentationTime, frames(2));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].presentationTime, frames(3));
    auto second = order.takeNext(pending);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->presentationTime, frames(4));
    EXPECT_TRUE(pending.empty());
}

TEST_F(PresentationOrderTest, OfTwoFramesAtOneTimeTheFirstIsDelivered) {
    PresentationOrder order{times({1, 2}), 0};
    std::vector<DecodedFrame> pending{frame(1, 7), frame(1, 8), frame(2)};
    auto first = order.takeNext(pending);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->duration, frames(7));
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].duration, frames(8));
    auto second = order.takeNext(pending);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->presentationTime, frames(2));
    EXPECT_TRUE(pending.empty()) << "the duplicate is dropped at the next call";
}

TEST_F(PresentationOrderTest, AnEmptyListOrAFinishedOrderGivesNothing) {
    PresentationOrder waiting{times({3}), 0};
    std::vector<DecodedFrame> none;
    EXPECT_FALSE(waiting.takeNext(none));
    EXPECT_EQ(waiting.position, 0);

    PresentationOrder finished{times({0}), 1};
    std::vector<DecodedFrame> pending{frame(0), frame(5)};
    EXPECT_FALSE(finished.takeNext(pending));
    EXPECT_EQ(pending.size(), 2u) << "a finished order drops nothing";
    EXPECT_EQ(finished.position, 1);
    EXPECT_FALSE(finished.nextIndex(times({0})));

    // Times compare as instants, whatever their timescale.
    PresentationOrder order{times({1}), 0};
    EXPECT_EQ(order.nextIndex({frames(0), MediaTime::make(1000, 30000)}), 1u);
    EXPECT_FALSE(order.nextIndex({frames(2)}));
}

}  // namespace
}  // namespace kiv::cutout
