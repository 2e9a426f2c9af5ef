#include "kiv/video_core/orientation.hpp"

namespace kiv::video_core {
using foundation::AffineTransform;
using foundation::Rect;

Rect transformedDisplayBounds(int64_t width, int64_t height, const AffineTransform& transform) {
    return Rect::make(0, 0, double(width), double(height)).applying(transform).standardized();
}

AffineTransform normalizedSourceTransform(int64_t width, int64_t height, const AffineTransform& transform) {
    const double h = double(height);
    const Rect bounds = transformedDisplayBounds(width, height, transform);
    AffineTransform shifted = transform;
    shifted.tx = transform.tx - bounds.origin.x;
    shifted.ty = transform.ty - bounds.origin.y;
    const AffineTransform flipCoded{1, 0, 0, -1, 0, h};
    const AffineTransform flipUpright{1, 0, 0, -1, 0, bounds.size.height};
    // Plain affine arithmetic in exactly this order, so results match bit for bit wherever the
    // same transform is normalised.
    return flipCoded.concatenating(shifted).concatenating(flipUpright);
}

}  // namespace kiv::video_core
