#pragma once
// A sound track's edit list in frames at the track's sample rate: where each edit lies on the track's
// timeline and which frames of the media it plays there.
//
// Sound plays at its own pace: an edit plays its media from its media start for as long as it lasts
// on the timeline. An empty edit is silence, and so is a dwell (media rate 0), which holds a picture
// but has no sound to hold. Edits are found by bisection, so a reader's work follows the stretch it
// reads, not the count of edits. A file without edit lists has one edit without an end, which
// plays its media from the file's time 0 on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "kiv/media/movie_reader.hpp"

namespace kiv::media::detail {

class SoundEdits {
  public:
    // Beyond any frame a timeline or a media holds: sums of two stay exact.
    static constexpr int64_t kFar = INT64_MAX / 4;

    // `track`'s edit list (the track keeps it), at `rate` frames per second.
    SoundEdits(Track track, int32_t rate) : track_(std::move(track)), rate_(rate) {}
    // One edit from the timeline's start to kFar (where the media ends) that plays the media from
    // its frame `origin` on.
    explicit SoundEdits(int64_t origin) : origin_(origin) {}

    struct Span {
        int64_t start = 0;  // on the timeline
        int64_t end = 0;
        std::optional<int64_t> media;  // the media frame played at `start`; nothing: silence
    };
    size_t size() const { return track_ ? track_->segments().size() : 1; }
    Span span(size_t index) const;
    // The edit that plays `frame` of the timeline: the last one that starts at or before it (the
    // first when all start later; size() when there are none).
    size_t indexAt(int64_t frame) const;
    // Where the last edit ends.
    int64_t end() const { return size() == 0 ? 0 : span(size() - 1).end; }

    // A time in frames at the track's rate, rounded to the nearest; kFar (or -kFar) when it lies
    // farther or is no number.
    int64_t frames(const foundation::MediaTime& time) const;

  private:
    std::optional<Track> track_;
    int32_t rate_ = 1;
    int64_t origin_ = 0;
};

}  // namespace kiv::media::detail
