#pragma once
// Where each camera segment sits on the take's timeline when the camera segments are joined into
// "camera.mov": the camera slots follow the screen segments, shifted by the camera's lead on each.
#include <cstdint>
#include <optional>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"

namespace kiv::recorder {

struct CameraPlacement {
    CameraPlacement() = delete;

    // The timescale of the slots' times.
    static constexpr int32_t kTimescale = 600000;

    struct Placement {
        std::vector<SegmentMerger::Slot> segmentSlots;  // one per camera segment, in order
        // How long after the screen's first picture the joined camera movie begins, whole
        // milliseconds, halves away from zero; 0 when the camera began first or the lead is not finite.
        int64_t offsetMilliseconds = 0;
        bool operator==(const Placement&) const = default;
    };

    // One slot per camera segment: the first starts where the camera's first picture falls on the
    // screen's timeline (a camera that began first loses its head instead) and ends with the first
    // screen segment; every later one spans its screen segment with the camera's lead on it. `leads`
    // are seconds of camera time zero after screen time zero, one per segment. None when there are no
    // cameras or the counts of cameras, leads and screen lengths differ: the segments are then joined
    // end to end as they are.
    static std::optional<Placement> place(size_t cameras, const std::vector<double>& leads,
                                          const std::vector<foundation::MediaTime>& screenLengths);
};

}  // namespace kiv::recorder
