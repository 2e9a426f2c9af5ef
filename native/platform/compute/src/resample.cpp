/*
 * Resamples one BGRA buffer into another through an affine map that leads from output positions
 * back to source positions. resampleBGRA first refuses other pixel formats, then asks
 * isAxisAligned whether whole pixels can be copied unchanged; if not, it blends the four source
 * pixels around the mapped centre. Both paths hand disjoint bands of output rows to
 * forEachRowBand, and positions outside the source take its edge pixels.
 */
#include "kiv/compute/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kiv/compute/parallel.hpp"

namespace kiv::compute {
using foundation::AffineTransform;
using foundation::Error;
using foundation::Point;
using foundation::Status;

namespace {

bool isUnitOrZero(double v) {
    return v == 0 || v == 1 || v == -1;
}

bool isWhole(double v) {
    return std::nearbyint(v) == v;
}

}  // namespace

// True for flips and quarter turns without scaling: a = 0, b = 1, c = -1, d = 0 passes, while a =
// 2 or a shear does not. The offset is not looked at here, so the caller checks it separately.
bool isAxisAligned(const AffineTransform& t) {
    if (!isUnitOrZero(t.a) || !isUnitOrZero(t.b) || !isUnitOrZero(t.c) || !isUnitOrZero(t.d)) return false;
    // One non-zero entry in each row and column.
    return (t.a != 0 && t.d != 0 && t.b == 0 && t.c == 0) || (t.b != 0 && t.c != 0 && t.a == 0 && t.d == 0);
}

// The two buffers must not share memory: a band may read source rows anywhere in the picture while
// another band is writing.
Status resampleBGRA(const media::PixelBuffer& source, media::PixelBuffer& output,
                    const AffineTransform& map) {
    if (source.pixelFormat() != media::PixelFormat::bgra || output.pixelFormat() != media::PixelFormat::bgra)
        return Error{"Only BGRA pixel buffers can be resampled."};
    const int32_t sw = source.width(), sh = source.height();
    const int32_t ow = output.width(), oh = output.height();
    const uint8_t* src = source.baseAddress();
    const size_t srcRow = source.bytesPerRow();
    uint8_t* dst = output.baseAddress();
    const size_t dstRow = output.bytesPerRow();

    // Pixel centres sit at half-integers; an axis-aligned map with whole offsets sends centres onto
    // centres, so it is a pure permutation of pixels.
    const Point origin = map.apply(Point{0.5, 0.5});
    const bool exact = isAxisAligned(map) && isWhole(origin.x - 0.5) && isWhole(origin.y - 0.5);
    if (exact) {
        // Mirroring a row of 4 pixels has a = -1 and an x offset of 4: centre 0.5 lands on 3.5, so
        // x0 is 3 and outputs 0 to 3 read sources 3 to 0.
        const int32_t x0 = int32_t(origin.x - 0.5), y0 = int32_t(origin.y - 0.5);
        const int32_t dxx = int32_t(map.a), dyx = int32_t(map.b);  // source step per output x
        const int32_t dxy = int32_t(map.c), dyy = int32_t(map.d);  // source step per output y
        forEachRowBand(oh, ow, [&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                uint32_t* out = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstRow);
                for (int32_t x = 0; x < ow; ++x) {
                    const int32_t sx = std::clamp(x0 + dxx * x + dxy * y, 0, sw - 1);
                    const int32_t sy = std::clamp(y0 + dyx * x + dyy * y, 0, sh - 1);
                    std::memcpy(&out[x], src + size_t(sy) * srcRow + size_t(sx) * 4, 4);
                }
            }
        });
        return {};
    }

    forEachRowBand(oh, int64_t(ow) * 4, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            uint8_t* out = dst + size_t(y) * dstRow;
            for (int32_t x = 0; x < ow; ++x) {
                const Point p = map.apply(Point{x + 0.5, y + 0.5});
                const double fx = std::clamp(p.x - 0.5, 0.0, double(sw - 1));
                const double fy = std::clamp(p.y - 0.5, 0.0, double(sh - 1));
                // The clamp made fx and fy non-negative, so the cast rounds down. With fx = 2.25,
                // ix is 2 and wx is 0.25, and values 100 and 200 blend to 125. In the last column
                // ix1 equals ix, which keeps the read inside the row.
                const int32_t ix = int32_t(fx), iy = int32_t(fy);
                const int32_t ix1 = std::min(ix + 1, sw - 1), iy1 = std::min(iy + 1, sh - 1);
                const double wx = fx - ix, wy = fy - iy;
                const uint8_t* p00 = src + size_t(iy) * srcRow + size_t(ix) * 4;
                const uint8_t* p10 = src + size_t(iy) * srcRow + size_t(ix1) * 4;
                const uint8_t* p01 = src + size_t(iy1) * srcRow + size_t(ix) * 4;
                const uint8_t* p11 = src + size_t(iy1) * srcRow + size_t(ix1) * 4;
                for (int c = 0; c < 4; ++c) {
                    const double top = p00[c] + (p10[c] - p00[c]) * wx;
                    const double bottom = p01[c] + (p11[c] - p01[c]) * wx;
                    out[size_t(x) * 4 + size_t(c)] = uint8_t(std::lround(top + (bottom - top) * wy));
                }
            }
        }
    });
    return {};
}

}  // namespace kiv::compute
