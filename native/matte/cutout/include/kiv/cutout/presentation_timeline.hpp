#pragma once
// The timing of a cut-out: every source frame in presentation order with the track's edit applied,
// the frames a requested range selects, and the order in which decoded frames are handed on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/cutout_error.hpp"
#include "kiv/video_core/decoded_frame.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {

// Requested range bounds in seconds become media times at this timescale.
inline constexpr int32_t kRangeTimescale = 600000;

inline constexpr const char* kNoTimedSamples = "The input contains no timed video samples.";
inline constexpr const char* kRangeOutsideTimeline =
    "The requested cut-out range is outside the source timeline.";

// One frame's presentation time and duration.
struct TimedSample {
    foundation::MediaTime time;
    foundation::MediaTime duration;
    bool operator==(const TimedSample&) const = default;
};

// Every frame of a freshly opened source in presentation order, shifted by the track's first
// non-empty edit; frames the shift moves before zero are left out. Reads the source to its end, so
// it is of no further use afterwards. A reading failure passes through unchanged.
video_core::CutoutResult<std::vector<TimedSample>> presentationTimeline(
    const video_core::VideoSource& source);

// The same with the offset that the edit added to every stored time. Decoded frames carry their
// samples' stored times: adding the offset puts them on the timeline.
struct SourceTimeline {
    std::vector<TimedSample> samples;
    foundation::MediaTime offset;
    // Damaged timing ended the timeline (see below): the source holds frames past its last one.
    bool endsAtDamage = false;
};
video_core::CutoutResult<SourceTimeline> sourceTimeline(const video_core::VideoSource& source);

// The same from samples as read: those with an invalid time or duration are left out, the rest are
// sorted by time (equal instants keep their reading order) and shifted by `snappedOffset`. Damaged
// timing counts as invalid: a duration longer than a movie can state for one sample (2^31 - 1
// ticks of its time scale) leaves its sample out, and a frame that lies further than that from the
// frame before it ends the timeline there.
SourceTimeline sourceTimeline(std::vector<TimedSample> stored,
                              const std::optional<media::TimeMapping>& mapping);
std::vector<TimedSample> presentationTimeline(std::vector<TimedSample> stored,
                                              const std::optional<media::TimeMapping>& mapping);

// The refusal of a range that reaches past the frames of a timeline that damaged timing ended at
// `end` (its last frame's end). It names that end in seconds, rounded down to the millisecond, so
// that a range up to the named time can still be cut out.
video_core::CutoutError damagedTimingError(const foundation::MediaTime& end);

// The time mapping of the track's first non-empty edit segment; nothing when it has none.
std::optional<media::TimeMapping> editMapping(const media::Track& track);

// The offset to add to every stored sample time so that the edit's source start lands on its
// target start. A source start within half the first sample's duration of a sample time is
// moved onto the nearest such time (the earliest of equally near ones), so that rounding in the
// edit list does not shift every frame by a fraction. No mapping: zero.
foundation::MediaTime snappedOffset(const std::optional<media::TimeMapping>& mapping,
                                    const std::vector<TimedSample>& sortedSamples);

// The frames of a render's range and the instant its output starts from.
struct RangeSelection {
    foundation::MediaTime rangeStart;
    std::vector<TimedSample> samples;

    // The selected samples' times, in order: what the presentation order delivers.
    std::vector<foundation::MediaTime> requestedTimes() const;
    // The time a frame is written at in the output.
    foundation::MediaTime outputTime(const foundation::MediaTime& presentationTime) const {
        return presentationTime - rangeStart;
    }
};

// Selects the frames from `fromSeconds` (a start within less than half a frame of a sample moves
// onto it) up to `toSeconds`, both clamped to the timeline, keeping at most `frameLimit` of them.
// When the timeline `endsAtDamage`, a selection that reaches its end (no bound before it, and a frame
// limit that does not stop it sooner) is refused with damagedTimingError: it would lose the frames
// past the damage without a word.
video_core::CutoutResult<RangeSelection> selectRange(const std::vector<TimedSample>& timeline,
                                                     std::optional<double> fromSeconds,
                                                     std::optional<double> toSeconds,
                                                     std::optional<int64_t> frameLimit,
                                                     bool endsAtDamage = false);
// The same with bounds as media times, taken as they are.
video_core::CutoutResult<RangeSelection> selectRangeAt(const std::vector<TimedSample>& timeline,
                                                       std::optional<foundation::MediaTime> from,
                                                       std::optional<foundation::MediaTime> to,
                                                       std::optional<int64_t> frameLimit,
                                                       bool endsAtDamage = false);

// Hands decoded frames, which a decoder may return out of presentation order, on in the order of
// the requested times. Frames at no requested time are dropped once the order has passed them.
struct PresentationOrder {
    std::vector<foundation::MediaTime> requestedTimes;
    int64_t position = 0;  // index of the next time to deliver; only grows

    bool isComplete() const { return position >= int64_t(requestedTimes.size()); }

    // Drops the pending frames before the next requested time, then removes and returns the first
    // frame at that time. Nothing when it has not arrived yet, or when every time was delivered
    // (the list is then left as it is).
    std::optional<video_core::DecodedFrame> takeNext(std::vector<video_core::DecodedFrame>& pending);

    // The index of the first of `times` equal to the next requested time.
    std::optional<size_t> nextIndex(const std::vector<foundation::MediaTime>& times) const;
};

}  // namespace kiv::cutout
