/*
 * Checks that a movie's samples, stored in decoding order, become a timeline in presentation order
 * with the container's edits applied. Two shared clips supply the cases: one with B-frames, and a
 * copy of it that starts with an empty edit. Most checks go through timelineOf, which opens a
 * movie and builds its timeline, and expectFramesFrom, which compares it with an even 30 frames
 * per second from a given start. The last test makes reading fail and expects the error back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "kiv/cutout/presentation_timeline.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::MediaTime;
using video_core::CutoutError;
using video_core::VideoSource;

struct TimelineFixtures {
    ts::TempDir dir;
    fs::path reordered, edited;
};

const TimelineFixtures& timelineFixtures() {
    static const std::unique_ptr<TimelineFixtures> kMade = [] {
        auto f = std::make_unique<TimelineFixtures>();
        ts::ClipOptions clip;
        // B-frames are stored after the later frame they refer to, which is what puts the stored
        // order out of step with the presentation order.
        clip.videoOptions = {"-bf", "2", "-g", "12"};
        f->reordered = ts::makeClip(f->dir.file("reordered.mp4"), clip);
        // Half a second of empty edit, then the media from its first shown frame, which the B-frame
        // delay puts after media time zero.
        f->edited = ts::runFfmpeg({"-itsoffset", "0.5", "-i", f->reordered.string(), "-c", "copy"},
                                  f->dir.file("edited.mov"));
        return f;
    }();
    return *kMade;
}

// A failure is recorded here and gives an empty timeline, which the size check in expectFramesFrom
// then rejects.
std::vector<TimedSample> timelineOf(const fs::path& file) {
    auto source = VideoSource::open(file);
    EXPECT_TRUE(source.ok()) << source.error().errorDescription();
    if (!source.ok()) return {};
    auto timeline = presentationTimeline(*source);
    EXPECT_TRUE(timeline.ok()) << timeline.error().errorDescription();
    return timeline.ok() ? *timeline : std::vector<TimedSample>{};
}

void expectFramesFrom(const std::vector<TimedSample>& timeline, const MediaTime& start) {
    ASSERT_EQ(timeline.size(), 30u);
    for (size_t i = 0; i < timeline.size(); ++i) {
        SCOPED_TRACE(i);
        // Times are compared as exact fractions, so frame 29 must be at start + 29/30 with no
        // rounding built up along the way.
        EXPECT_EQ(timeline[i].time, start + MediaTime::make(int64_t(i), 30));
        EXPECT_EQ(timeline[i].duration, MediaTime::make(1, 30));
    }
}

TEST(PresentationTimelineMedia, AReorderedMovieComesOutInPresentationOrderFromZero) {
    // The stored order is not the presentation order, and the stored times start late.
    auto source = VideoSource::open(timelineFixtures().reordered);
    ASSERT_TRUE(source.ok());
    std::vector<MediaTime> stored;
    for (;;) {
        auto next = source->nextSample();
        ASSERT_TRUE(next.ok());
        if (!next->has_value()) break;
        stored.push_back((*next)->presentationTime);
    }
    // These two checks are about the clip: if it were stored in order and from zero, the timeline
    // could pass without sorting or shifting anything.
    EXPECT_FALSE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_GT(*std::min_element(stored.begin(), stored.end()), MediaTime::zero());

    expectFramesFrom(timelineOf(timelineFixtures().reordered), MediaTime::zero());
}

TEST(PresentationTimelineMedia, AnEmptyFirstEditShiftsTheTimeline) {
    auto source = VideoSource::open(timelineFixtures().edited);
    ASSERT_TRUE(source.ok());
    const auto mapping = editMapping(source->track());
    ASSERT_TRUE(mapping);
    // The target side is where the media appears in the movie, after the empty half second; the
    // source side is where it begins in the media's own time, late because of the B-frame delay.
    EXPECT_EQ(mapping->target.start, MediaTime::make(1, 2));
    EXPECT_GT(mapping->source.start, MediaTime::zero());

    const auto timeline = timelineOf(timelineFixtures().edited);
    expectFramesFrom(timeline, MediaTime::make(1, 2));
    EXPECT_EQ(timeline.front().time, source->track().contentTimeRange().start);

    // The range counts from the shifted timeline.
    auto selection = selectRange(timeline, 1.0, {}, 3);
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(selection->rangeStart, MediaTime::make(1, 1));
    EXPECT_EQ(
        selection->requestedTimes(),
        (std::vector<MediaTime>{MediaTime::make(30, 30), MediaTime::make(31, 30), MediaTime::make(32, 30)}));
}

TEST(PresentationTimelineMedia, AReadingFailurePassesThrough) {
    video_core::VideoSourceFaults faults;
    faults.failReadingAfter = 4;
    faults.readerError = "The disk went away.";
    auto source = VideoSource::open(timelineFixtures().reordered, faults);
    // Opening still succeeds, as the fault only strikes while samples are read. The timeline must
    // then be an error and not the part read so far.
    ASSERT_TRUE(source.ok());
    auto timeline = presentationTimeline(*source);
    ASSERT_FALSE(timeline.ok());
    EXPECT_EQ(timeline.error(), CutoutError::failed("The disk went away."));
}

}  // namespace
}  // namespace kiv::cutout
