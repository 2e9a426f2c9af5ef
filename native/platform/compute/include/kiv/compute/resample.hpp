#pragma once
// Geometric kernels over BGRA pixel buffers.
#include <cstdint>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::compute {

// Whether the transform turns and mirrors by quarter turns only (a signed permutation of the axes),
// so that pixels map onto pixels.
bool isAxisAligned(const foundation::AffineTransform& transform);

// Fills `output` (BGRA) from `source` (BGRA): output pixel (x, y) shows the source at
// outputToSource applied to its centre, both in top-left-origin pixel coordinates. When the map is
// axis-aligned with whole-pixel offsets every output pixel is an exact copy of one source pixel;
// otherwise the source is sampled bilinearly, its edge pixels extended outwards.
foundation::Status resampleBGRA(const media::PixelBuffer& source, media::PixelBuffer& output,
                                const foundation::AffineTransform& outputToSource);

}  // namespace kiv::compute
