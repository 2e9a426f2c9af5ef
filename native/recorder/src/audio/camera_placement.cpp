/*
 * Turns each segment's camera lead and screen length into a slot for joining the camera files,
 * with the first segment's positive lead set apart as an offset in milliseconds.
 */
#include "kiv/recorder/audio/camera_placement.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::recorder {

namespace {

using foundation::MediaTime;

// Seconds as whole milliseconds, halves away from zero; 0 for a value that is not finite.
int64_t roundedMilliseconds(double seconds) {
    const double ms = seconds * 1000;
    return std::isfinite(ms) ? std::llround(ms) : 0;
}

}  // namespace

std::optional<CameraPlacement::Placement> CameraPlacement::place(
    size_t cameras, const std::vector<double>& leads, const std::vector<MediaTime>& screenLengths) {
    // The indexing below relies on one lead and one length for each camera.
    if (cameras == 0 || leads.size() != cameras || screenLengths.size() != cameras) return std::nullopt;
    const double first = leads[0];
    Placement placement;
    // The first lead is split by its sign. A lead of 0.25 gives an offset of 250 ms, a slot at 0
    // and a length shortened by 0.25; a lead of -0.1 gives no offset, a slot at -0.1 and the full
    // length.
    placement.offsetMilliseconds = roundedMilliseconds(std::max(first, 0.0));
    placement.segmentSlots.reserve(cameras);
    placement.segmentSlots.push_back(
        {MediaTime::fromSeconds(std::min(first, 0.0), kTimescale),
         screenLengths[0] - MediaTime::fromSeconds(std::max(first, 0.0), kTimescale)});
    for (size_t i = 1; i < cameras; ++i)
        placement.segmentSlots.push_back({MediaTime::fromSeconds(leads[i], kTimescale), screenLengths[i]});
    return placement;
}

}  // namespace kiv::recorder
