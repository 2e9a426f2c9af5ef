#pragma once
// Times through a track's edit list: which edit shows a moment of the track's timeline, and the
// linear mapping between an edit's media range and the stretch of the timeline it fills.
//
// An edit list may hold any number of edits (a damaged or crafted one, hundreds of thousands), so a
// reader finds the edit for a time by bisection and never walks the list for a time, a sample or a
// seek: what a reader does with a movie then follows the samples it holds, not its edit count.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::media {

// The index of the last of `edits` whose start on the track's timeline, as `startOf` gives it, is
// at or before `key`; 0 when every edit starts later or the list is empty. Edits follow each other
// on the timeline, so their starts never decrease.
template <class Edits, class Key, class StartOf>
size_t editIndexAt(const Edits& edits, const Key& key, StartOf startOf) {
    const auto after = std::upper_bound(std::begin(edits), std::end(edits), key,
                                        [&](const Key& k, const auto& edit) { return k < startOf(edit); });
    return after == std::begin(edits) ? 0 : size_t(std::distance(std::begin(edits), after)) - 1;
}

// Where a moment of the timeline lies among edits that show pictures (in timeline order): the edit
// that shows it, and whether the moment lies before that edit (only the first: an empty stretch
// opens the track), inside it, or at or past its end (an empty stretch follows it, or it is the
// last). A reader shows a moment before an edit as the first picture the edit shows, and one at or
// past its end as the last.
enum class EditSide { before, inside, after };
struct EditPlace {
    size_t index = 0;
    EditSide side = EditSide::inside;
};

// `startOf` and `endOf` give an edit's start and end on the timeline, as keys comparable with `key`.
template <class Edits, class Key, class StartOf, class EndOf>
EditPlace placeAmongEdits(const Edits& edits, const Key& key, StartOf startOf, EndOf endOf) {
    const size_t index = editIndexAt(edits, key, startOf);
    const auto& edit = *std::next(std::begin(edits), std::ptrdiff_t(index));
    if (key < startOf(edit)) return {index, EditSide::before};
    if (!(key < endOf(edit))) return {index, EditSide::after};
    return {index, EditSide::inside};
}

// The edits through which a reader of pictures shows a track, in timeline order: those of its
// edits that show its media. Empty edits, edits of no length, and edits whose media starts where
// no picture is left (at or past the end of the last one) are left out, so that a moment they fill
// is placed as one in an empty stretch; an edit of media before the first picture shows that
// picture. A track without an edit list shows its media as it lies, from 0 to the end of its last
// picture: composition offsets may put that end past the sum of the sample durations. Empty when
// no edit shows a picture, or the track has none.
std::vector<TimeMapping> pictureEdits(const Track& track);

// When a picture of the media, at `time`, shows on the timeline through `edit`: mapped onto the
// edit's stretch and kept inside it (a picture that comes on screen before the edit's media starts
// shows from the edit's start). A dwell shows its picture from its start.
foundation::MediaTime shownTime(const foundation::MediaTime& time, const TimeMapping& edit);

// A time mapped linearly from one range of an edit onto the other. Edits are stored on the movie's
// coarse time scale while samples are on the media's, so the offset is carried over exactly instead
// of being rounded to the target range's time scale (a picture at 1.5333... s must not become
// 1.533 s).
foundation::MediaTime mapEditTime(const foundation::MediaTime& time, const foundation::MediaTimeRange& from,
                                  const foundation::MediaTimeRange& to);
// A duration scaled as mapEditTime scales an offset.
foundation::MediaTime mapEditDuration(const foundation::MediaTime& duration,
                                      const foundation::MediaTimeRange& from,
                                      const foundation::MediaTimeRange& to);

}  // namespace kiv::media
