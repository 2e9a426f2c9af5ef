/*
 * Moves times and durations from one range of an edit to the other, and lists a track's edits that
 * have a picture to show. Mapping multiplies by one integer fraction, the ratio of the two
 * durations, and falls back to foundation's mapTime or mapDuration when that fraction does not
 * fit. The mappings pictureEdits returns are what shownTime takes, one at a time, to place a
 * source time within the target range.
 */
#include "kiv/media/edit_time.hpp"

#include <optional>
#include <utility>

namespace kiv::media {

using foundation::MediaTime;
using foundation::MediaTimeRange;

namespace {

// The ratio to.duration / from.duration as a fraction, when it fits.
std::optional<std::pair<int64_t, int64_t>> durationRatio(const MediaTimeRange& from,
                                                         const MediaTimeRange& to) {
    // Cross-multiplying can pass 64 bits, hence the wider type. The fraction is not reduced, so
    // large terms are refused even if their quotient is small.
    const __int128 numerator = __int128(to.duration.value) * from.duration.timescale;
    const __int128 denominator = __int128(to.duration.timescale) * from.duration.value;
    if (denominator == 0 || numerator > INT64_MAX || numerator < INT64_MIN || denominator > INT64_MAX ||
        denominator < INT64_MIN)
        return std::nullopt;
    return std::pair{int64_t(numerator), int64_t(denominator)};
}

}  // namespace

MediaTime mapEditTime(const MediaTime& time, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!time.isNumeric() || !from.duration.isNumeric() || !to.duration.isNumeric())
        return foundation::mapTime(time, from, to);
    const MediaTime offset = time - from.start;
    // Equal lengths need only a shift: 5 s in a range from 2 s lands at 13 s in one from 10 s.
    if (from.duration == to.duration) return to.start + offset;
    auto ratio = durationRatio(from, to);
    if (!ratio) return foundation::mapTime(time, from, to);
    // With 4 s mapped onto 2 s starting at 10 s, time 3 s gives 10 + 3 * 2/4 = 11.5 s.
    return to.start + foundation::multiply(offset, ratio->first, ratio->second);
}

std::vector<TimeMapping> pictureEdits(const Track& track) {
    std::vector<TimeMapping> shown;
    const auto last = track.makeCursor(MediaTime::positiveInfinity());
    if (!last) return shown;
    // The last picture stays on screen for its own duration; one without a duration for one tick,
    // so that it is shown at all.
    MediaTime lastDuration = last->currentSampleDuration();
    if (!(lastDuration > MediaTime::zero())) lastDuration = MediaTime::make(1, track.naturalTimeScale());
    const MediaTime end = last->presentationTimeStamp() + lastDuration;
    if (!track.hasEditList()) {
        const MediaTimeRange whole{MediaTime::make(0, track.naturalTimeScale()),
                                   std::max(track.mediaDuration(), end)};
        shown.push_back(TimeMapping{whole, whole});
        return shown;
    }
    for (const EditSegment& segment : track.segments()) {
        // An edit starting at or after the last picture's end has nothing to show; one starting
        // earlier is kept whole, even if it runs past that end.
        const MediaTime& from = segment.timeMapping.source.start;
        if (!segment.isEmpty && segment.timeMapping.target.duration > MediaTime::zero() && from.isNumeric() &&
            from < end)
            shown.push_back(segment.timeMapping);
    }
    return shown;
}

MediaTime shownTime(const MediaTime& time, const TimeMapping& edit) {
    const MediaTimeRange& source = edit.source;
    const MediaTimeRange& target = edit.target;
    // A source of no length has no ratio, so every time falls on the target's start.
    if (!source.duration.isNumeric() || source.duration.value == 0) return target.start;
    const MediaTime shown = mapEditTime(time, source, target);
    if (!shown.isNumeric() || shown < target.start) return target.start;
    return shown > target.end() ? target.end() : shown;
}

MediaTime mapEditDuration(const MediaTime& duration, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!duration.isNumeric() || from.duration == to.duration) return duration;
    auto ratio = durationRatio(from, to);
    if (!ratio) return foundation::mapDuration(duration, from, to);
    return foundation::multiply(duration, ratio->first, ratio->second);
}

}  // namespace kiv::media
