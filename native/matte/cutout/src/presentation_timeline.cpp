#include "kiv/cutout/presentation_timeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace kiv::cutout {

using foundation::MediaTime;
using video_core::CutoutError;
using video_core::CutoutResult;

namespace {

// Twice a time, exactly: comparing it with a duration tests against half that duration without
// rounding the half to the duration's timescale.
MediaTime twice(const MediaTime& t) {
    return multiply(t, 2, 1);
}

}  // namespace

std::optional<media::TimeMapping> editMapping(const media::Track& track) {
    for (const media::EditSegment& segment : track.segments()) {
        if (!segment.isEmpty) return segment.timeMapping;
    }
    return std::nullopt;
}

MediaTime snappedOffset(const std::optional<media::TimeMapping>& mapping,
                        const std::vector<TimedSample>& sortedSamples) {
    if (!mapping) return MediaTime::zero();
    const MediaTime sourceStart = mapping->source.start;
    const MediaTime targetStart = mapping->target.start;
    MediaTime snapped = sourceStart;
    if (!sortedSamples.empty()) {
        MediaTime best = sortedSamples.front().time;
        MediaTime bestDistance = absTime(best - sourceStart);
        for (size_t i = 1; i < sortedSamples.size(); ++i) {
            const MediaTime distance = absTime(sortedSamples[i].time - sourceStart);
            if (distance < bestDistance) {
                best = sortedSamples[i].time;
                bestDistance = distance;
            }
        }
        if (twice(bestDistance) <= sortedSamples.front().duration) snapped = best;
    }
    return targetStart - snapped;
}

namespace {

// A movie states each sample's duration in 32 bits, of which the movie writer takes 31: a frame
// cannot last longer, nor lie further from the frame before it, in ticks of its track's time scale.
constexpr int64_t kLongestSampleTicks = std::numeric_limits<int32_t>::max();

// Whether a span (a sample's duration, or the distance between two frames) is more than a movie can
// state of one sample with this duration: the mark of a damaged time table, not of a real frame.
bool beyondOneSample(const MediaTime& span, const MediaTime& duration) {
    return !span.isNumeric() || span > MediaTime::make(kLongestSampleTicks, duration.timescale);
}

}  // namespace

SourceTimeline sourceTimeline(std::vector<TimedSample> stored,
                              const std::optional<media::TimeMapping>& mapping) {
    // A duration no movie can state is damaged timing, left out as an invalid one is.
    std::erase_if(stored, [](const TimedSample& s) {
        return !s.time.isValid() || !s.duration.isValid() || beyondOneSample(s.duration, s.duration);
    });
    std::stable_sort(stored.begin(), stored.end(),
                     [](const TimedSample& a, const TimedSample& b) { return a.time < b.time; });
    SourceTimeline timeline{{}, snappedOffset(mapping, stored)};
    timeline.samples.reserve(stored.size());
    for (const TimedSample& sample : stored) {
        const MediaTime shifted = sample.time + timeline.offset;
        if (shifted < MediaTime::zero()) continue;
        // Frames that damaged timing put further away than a sample can last end the timeline: the
        // frames before the damage are all that can be laid out.
        if (!timeline.samples.empty() &&
            beyondOneSample(shifted - timeline.samples.back().time, sample.duration)) {
            timeline.endsAtDamage = true;
            break;
        }
        timeline.samples.push_back({shifted, sample.duration});
    }
    return timeline;
}

std::vector<TimedSample> presentationTimeline(std::vector<TimedSample> stored,
                                              const std::optional<media::TimeMapping>& mapping) {
    return sourceTimeline(std::move(stored), mapping).samples;
}

CutoutError damagedTimingError(const MediaTime& end) {
    char seconds[32];
    // Rounded down, so that the time named bounds a range that ends before the damage.
    std::snprintf(seconds, sizeof seconds, "%.3f", std::floor(end.seconds() * 1000) / 1000);
    return CutoutError::failed(std::string("The input's time table is damaged after ") + seconds +
                               " seconds: the video from there on cannot be cut out.");
}

CutoutResult<SourceTimeline> sourceTimeline(const video_core::VideoSource& source) {
    std::vector<TimedSample> stored;
    for (;;) {
        auto next = source.nextSample();
        if (!next) return next.error();
        if (!next->has_value()) break;
        stored.push_back({(*next)->presentationTime, (*next)->duration});
    }
    return sourceTimeline(std::move(stored), editMapping(source.track()));
}

CutoutResult<std::vector<TimedSample>> presentationTimeline(const video_core::VideoSource& source) {
    auto timeline = sourceTimeline(source);
    if (!timeline) return timeline.error();
    return std::move(timeline->samples);
}

std::vector<MediaTime> RangeSelection::requestedTimes() const {
    std::vector<MediaTime> times;
    times.reserve(samples.size());
    for (const TimedSample& sample : samples) times.push_back(sample.time);
    return times;
}

CutoutResult<RangeSelection> selectRange(const std::vector<TimedSample>& timeline,
                                         std::optional<double> fromSeconds, std::optional<double> toSeconds,
                                         std::optional<int64_t> frameLimit, bool endsAtDamage) {
    auto atTimescale = [](std::optional<double> seconds) -> std::optional<MediaTime> {
        if (!seconds) return std::nullopt;
        return MediaTime::fromSeconds(*seconds, kRangeTimescale);
    };
    return selectRangeAt(timeline, atTimescale(fromSeconds), atTimescale(toSeconds), frameLimit,
                         endsAtDamage);
}

CutoutResult<RangeSelection> selectRangeAt(const std::vector<TimedSample>& timeline,
                                           std::optional<MediaTime> from, std::optional<MediaTime> to,
                                           std::optional<int64_t> frameLimit, bool endsAtDamage) {
    if (timeline.empty()) return CutoutError::failed(kNoTimedSamples);
    const MediaTime sourceEnd = timeline.back().time + timeline.back().duration;
    const MediaTime firstTime = timeline.front().time;
    // A range that runs on to a timeline's end where damage ended it asks for frames it cannot have.
    const bool reachesDamage = endsAtDamage && !(to && *to <= sourceEnd);

    MediaTime rangeStart = maxTime(firstTime, from.value_or(firstTime));
    for (const TimedSample& sample : timeline) {
        if (twice(absTime(sample.time - rangeStart)) < sample.duration) {
            rangeStart = sample.time;
            break;
        }
    }

    const MediaTime rangeEnd = minTime(sourceEnd, to.value_or(sourceEnd));
    if (!(rangeEnd > rangeStart))
        return reachesDamage ? damagedTimingError(sourceEnd) : CutoutError::failed(kRangeOutsideTimeline);

    RangeSelection selection{rangeStart, {}};
    for (const TimedSample& sample : timeline) {
        if (frameLimit && int64_t(selection.samples.size()) >= *frameLimit) break;
        if (sample.time >= rangeStart && sample.time < rangeEnd) selection.samples.push_back(sample);
    }
    // A frame limit that the frames before the damage fill asks for nothing past them.
    if (reachesDamage && !(frameLimit && int64_t(selection.samples.size()) >= *frameLimit))
        return damagedTimingError(sourceEnd);
    if (selection.samples.empty()) return CutoutError::failed(kNoTimedSamples);
    return selection;
}

std::optional<size_t> PresentationOrder::nextIndex(const std::vector<MediaTime>& times) const {
    if (isComplete()) return std::nullopt;
    const MediaTime& target = requestedTimes[size_t(position)];
    for (size_t i = 0; i < times.size(); ++i) {
        if (times[i] == target) return i;
    }
    return std::nullopt;
}

std::optional<video_core::DecodedFrame> PresentationOrder::takeNext(
    std::vector<video_core::DecodedFrame>& pending) {
    if (isComplete()) return std::nullopt;
    const MediaTime& target = requestedTimes[size_t(position)];
    std::erase_if(pending, [&](const video_core::DecodedFrame& f) { return f.presentationTime < target; });
    std::vector<MediaTime> times;
    times.reserve(pending.size());
    for (const video_core::DecodedFrame& frame : pending) times.push_back(frame.presentationTime);
    const auto index = nextIndex(times);
    if (!index) return std::nullopt;
    ++position;
    video_core::DecodedFrame frame = std::move(pending[*index]);
    pending.erase(pending.begin() + std::ptrdiff_t(*index));
    return frame;
}

}  // namespace kiv::cutout
