#pragma once
// The floating camera preview: a small square window near the top-right corner of the screen that
// holds the recorder's control window, showing the camera session's live picture.
#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/Capture/camera_engines.hpp"

namespace kiv::recorder {

struct CameraPreviewFrame {
    // Points a side of the square for each size step.
    static constexpr double kSide = 190;

    // The window's frame for size step `scale`, its wanted top-right corner and the screen's visible
    // frame, all with y growing upwards: a square of scale × 190 points at most, never larger than
    // the visible frame and wholly inside it, as near the corner as that allows.
    static foundation::Rect frame(int scale, foundation::Point topRight, const foundation::Rect& within);
};

}  // namespace kiv::recorder
