#pragma once
// Placing a track's coded frames upright by its display transform.
#include <cstdint>

#include "kiv/foundation/geometry.hpp"

namespace kiv::video_core {

// The rectangle (0, 0, width, height) through the transform, as the bounding box of its corners
// with non-negative size: the upright size, at wherever the transform puts it (not moved to 0, 0).
foundation::Rect transformedDisplayBounds(int64_t width, int64_t height,
                                          const foundation::AffineTransform& transform);

// The track transform (top-left origin, y down) re-expressed for images with a bottom-left origin
// (y up) and moved so the upright picture starts at the origin: a flip within the coded height,
// the transform less the bounds' origin, then a flip within the upright height. Its inverse takes
// the upright frame back onto the coded grid.
foundation::AffineTransform normalizedSourceTransform(int64_t width, int64_t height,
                                                      const foundation::AffineTransform& transform);

}  // namespace kiv::video_core
