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

#include "kiv/foundation/media_time.hpp"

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
