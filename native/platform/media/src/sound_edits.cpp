/*
 * Turns edit times into whole frames, clamped to kFar either way, which span() uses to place an
 * edit and indexAt() to search the list by the same rounded starts.
 */
#include "sound_edits.hpp"

#include <algorithm>

#include "kiv/media/edit_time.hpp"

namespace kiv::media::detail {

using foundation::MediaTime;

int64_t SoundEdits::frames(const MediaTime& time) const {
    if (time.isPositiveInfinity()) return kFar;
    if (time.isNegativeInfinity() || !time.isNumeric()) return -kFar;
    const MediaTime converted = time.convertScale(rate_);
    // A numeric time can still be too large for the new scale; its sign then picks the end to
    // clamp to.
    if (!converted.isNumeric()) return time > MediaTime::zero() ? kFar : -kFar;
    return std::clamp(converted.value, -kFar, kFar);
}

SoundEdits::Span SoundEdits::span(size_t index) const {
    if (!track_) return Span{0, kFar, origin_};
    const EditSegment& edit = track_->segments()[index];
    const TimeMapping& mapping = edit.timeMapping;
    Span span;
    // Each edit's own start, which the reader stores exactly, so rounding never adds up along a list.
    span.start = frames(mapping.target.start);
    // Keeps a span from ending before it starts, for example when the end is no number and becomes
    // -kFar.
    span.end = std::max(span.start, frames(mapping.target.end()));
    const bool dwell = mapping.source.duration.isNumeric() && mapping.source.duration.value == 0;
    if (!edit.isEmpty && !dwell && mapping.source.start.isNumeric())
        span.media = std::max<int64_t>(0, frames(mapping.source.start));
    return span;
}

size_t SoundEdits::indexAt(int64_t frame) const {
    if (!track_ || size() == 0) return 0;
    return editIndexAt(track_->segments(), frame,
                       [&](const EditSegment& edit) { return frames(edit.timeMapping.target.start); });
}

}  // namespace kiv::media::detail
