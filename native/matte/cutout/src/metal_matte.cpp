#include "kiv/cutout/metal_matte.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace kiv::cutout {
using compute::BGRA8;
using compute::Half;
using compute::PlaneView;
using video_core::CutoutError;

namespace {

constexpr const char* kKernelName = "applyMatte";

struct MatteArguments {
    PlaneView<BGRA8> source;
    PlaneView<float> mask;
    PlaneView<BGRA8> output;
    PlaneView<Half> restore;
    PlaneView<Half> erase;
    float choke = 0;
};

// e^x for -28 <= x <= 0 (a colour weight's range), within two units in the last place: the
// exponent split off exactly (Cody-Waite), the rest by a polynomial, written so that it vectorises.
inline float expOfNonPositive(float x) {
    const int32_t n = -int32_t(0.5f - x * 1.44269504f);  // round to nearest for x <= 0
    const float fn = float(n);
    float r = x - fn * 0.693359375f;
    r = r - fn * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    return p * std::bit_cast<float>(uint32_t(n + 127) << 23);
}

// A finite half widened (correction strengths are never infinite or NaN), branch-free.
inline float widenStrength(uint16_t bits) {
    const uint32_t exponent = (bits >> 10) & 0x1Fu, mantissa = bits & 0x3FFu;
    const uint32_t sign = uint32_t(bits & 0x8000u) << 16;
    const float normal = std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
    const float subnormal =
        std::bit_cast<float>(sign | std::bit_cast<uint32_t>(float(mantissa) * 5.9604645e-8f));
    return exponent == 0 ? subnormal : normal;
}

// The colour weight of two pixels: exp(-16 x the length of their RGB difference).
inline float colourWeight(float r0, float g0, float b0, float r1, float g1, float b1) {
    const float dr = r1 - r0, dg = g1 - g0, db = b1 - b0;
    return expOfNonPositive(-16.0f * std::sqrt(dr * dr + dg * dg + db * db));
}

// One source row as planar floats and its mask clamped to 0 ... 1 (NaN as 0), each with one zero
// column either side: index i holds column i - 1.
struct RowData {
    std::vector<float> r, g, b, m;
    void resize(size_t n) {
        r.assign(n, 0);
        g.assign(n, 0);
        b.assign(n, 0);
        m.assign(n, 0);
    }
    void load(const BGRA8* source, const float* mask, int32_t width) {
        float* __restrict pr = r.data() + 1;
        float* __restrict pg = g.data() + 1;
        float* __restrict pb = b.data() + 1;
        float* __restrict pm = m.data() + 1;
        for (int32_t x = 0; x < width; ++x) {
            pr[x] = float(source[x].r) / 255.0f;
            pg[x] = float(source[x].g) / 255.0f;
            pb[x] = float(source[x].b) / 255.0f;
        }
        for (int32_t x = 0; x < width; ++x) {
            float v = mask[x];
            v = v > 0.0f ? v : 0.0f;  // NaN too
            pm[x] = v < 1.0f ? v : 1.0f;
        }
    }
};

// The colour weights between row a and the row below it, b, by column k (0 ... width):
// vertical[k]: a[k - 1] with b[k - 1] (k >= 1); down[k]: a[k - 1] with b[k]; up[k]: a[k] with b[k - 1].
// Pairs that reach outside the frame weigh 0.
struct PairWeights {
    std::vector<float> vertical, down, up;
    void resize(size_t n) {
        vertical.assign(n, 0);
        down.assign(n, 0);
        up.assign(n, 0);
    }
    void compute(const RowData& a, const RowData& b, int32_t width) {
        const float *ar = a.r.data(), *ag = a.g.data(), *ab = a.b.data();
        const float *br = b.r.data(), *bg = b.g.data(), *bb = b.b.data();
        float* __restrict v = vertical.data();
        float* __restrict d = down.data();
        float* __restrict u = up.data();
        for (int32_t x = 1; x <= width; ++x) v[x] = colourWeight(ar[x], ag[x], ab[x], br[x], bg[x], bb[x]);
        for (int32_t k = 1; k < width; ++k)
            d[k] = colourWeight(ar[k], ag[k], ab[k], br[k + 1], bg[k + 1], bb[k + 1]);
        for (int32_t k = 1; k < width; ++k)
            u[k] = colourWeight(ar[k + 1], ag[k + 1], ab[k + 1], br[k], bg[k], bb[k]);
        d[0] = d[width] = u[0] = u[width] = 0;
    }
    void clear() {
        std::fill(vertical.begin(), vertical.end(), 0.0f);
        std::fill(down.begin(), down.end(), 0.0f);
        std::fill(up.begin(), up.end(), 0.0f);
    }
};

struct BandScratch {
    RowData rows[3];
    RowData empty;
    PairWeights above, below;
    std::vector<float> across;  // across[k]: column k - 1 with column k of the same row
    std::vector<float> restore, erase, alpha;
    void resize(int32_t width) {
        const size_t n = size_t(width) + 2;
        for (RowData& row : rows) row.resize(n);
        empty.resize(n);
        above.resize(n);
        below.resize(n);
        across.assign(n, 0);
        restore.assign(size_t(width), 0);
        erase.assign(size_t(width), 0);
        alpha.assign(size_t(width), 0);
    }
};

void loadStrengths(const PlaneView<Half>& plane, int32_t y, int32_t width, std::vector<float>& out) {
    const int32_t columns = y < plane.height() ? std::min(width, plane.width()) : 0;
    if (columns > 0) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(plane.row(y));
        for (int32_t x = 0; x < columns; ++x) out[size_t(x)] = widenStrength(row[x]);
    }
    std::fill(out.begin() + columns, out.end(), 0.0f);
}

inline uint8_t unorm8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    return uint8_t(int32_t(v * 255.0f + 0.5f));
}

// For each pixel, in this order: the mask refined by an edge-aware 3 x 3 average (each neighbour
// weighted by exp(-16 |colour difference|), the centre twice), choked, shaped by a smoothstep,
// lifted by restore and capped by erase, and written with its colour premultiplied. Neighbours
// outside the frame are left out. The colour weight of two pixels is the same seen from either, so
// each pair's weight is worked out once.
void applyMatte(const MatteArguments& a, int32_t firstRow, int32_t endRow) {
    const int32_t width = a.source.width(), height = a.source.height();
    const int32_t columns = std::min(a.output.width(), width);
    const int32_t last = std::min(endRow, height);
    if (firstRow >= last) return;
    thread_local BandScratch s;
    s.resize(width);
    const float choke = a.choke;
    const float chokeScale = std::max(0.0001f, 1.0f - choke);

    auto slot = [](int32_t y) { return size_t((y + 3) % 3); };
    auto load = [&](int32_t y) { s.rows[slot(y)].load(a.source.row(y), a.mask.row(y), width); };
    if (firstRow > 0) load(firstRow - 1);
    load(firstRow);
    if (firstRow > 0) {
        s.below.compute(s.rows[slot(firstRow - 1)], s.rows[slot(firstRow)], width);
    }
    for (int32_t y = firstRow; y < last; ++y) {
        // The pair above this row is the pair below the previous one.
        std::swap(s.above, s.below);
        if (y == 0) s.above.clear();
        const bool hasBelow = y + 1 < height;
        if (hasBelow) {
            load(y + 1);
            s.below.compute(s.rows[slot(y)], s.rows[slot(y + 1)], width);
        } else {
            s.below.clear();
        }
        const RowData& up = y > 0 ? s.rows[slot(y - 1)] : s.empty;
        const RowData& row = s.rows[slot(y)];
        const RowData& down = hasBelow ? s.rows[slot(y + 1)] : s.empty;
        {
            const float *pr = row.r.data(), *pg = row.g.data(), *pb = row.b.data();
            float* __restrict across = s.across.data();
            for (int32_t k = 1; k < width; ++k)
                across[k] = colourWeight(pr[k], pg[k], pb[k], pr[k + 1], pg[k + 1], pb[k + 1]);
            across[0] = across[width] = 0;
        }
        loadStrengths(a.restore, y, width, s.restore);
        loadStrengths(a.erase, y, width, s.erase);

        const float* am = up.m.data();
        const float* cm = row.m.data();
        const float* bm = down.m.data();
        const float* aboveV = s.above.vertical.data();
        const float* aboveD = s.above.down.data();
        const float* aboveU = s.above.up.data();
        const float* belowV = s.below.vertical.data();
        const float* belowD = s.below.down.data();
        const float* belowU = s.below.up.data();
        const float* across = s.across.data();
        const float* restore = s.restore.data();
        const float* erase = s.erase.data();
        const float* cr = row.r.data();
        const float* cg = row.g.data();
        const float* cb = row.b.data();
        uint8_t* __restrict out = reinterpret_cast<uint8_t*>(a.output.row(y));
        float* __restrict alphas = s.alpha.data();
        // Only `alphas` is written, and it overlaps none of the rows read.
#pragma GCC ivdep
        for (int32_t x = 0; x < columns; ++x) {
            const size_t i = size_t(x) + 1;  // padded index of column x
            // In the order of the neighbours: the row above, this row, the row below, left to right.
            const float w0 = aboveD[i - 1], w1 = aboveV[i],
                        w2 = aboveU[i];  // a[x - 1], a[x], a[x + 1] with b[x]
            const float w3 = across[i - 1], w5 = across[i];
            const float w6 = belowU[i - 1], w7 = belowV[i],
                        w8 = belowD[i];  // a[x] with b[x - 1], b[x], b[x + 1]
            float weighted = am[i - 1] * w0;
            float total = w0;
            weighted += am[i] * w1;
            total += w1;
            weighted += am[i + 1] * w2;
            total += w2;
            weighted += cm[i - 1] * w3;
            total += w3;
            weighted += cm[i] * 2.0f;  // the centre: colour weight 1, counted twice
            total += 2.0f;
            weighted += cm[i + 1] * w5;
            total += w5;
            weighted += bm[i - 1] * w6;
            total += w6;
            weighted += bm[i] * w7;
            total += w7;
            weighted += bm[i + 1] * w8;
            total += w8;

            const float refined = weighted / (total > 0.0001f ? total : 0.0001f);
            float trimmed = (refined - choke) / chokeScale;
            trimmed = trimmed > 0.0f ? trimmed : 0.0f;
            trimmed = trimmed < 1.0f ? trimmed : 1.0f;
            const float alpha = trimmed * trimmed * (3.0f - 2.0f * trimmed);
            const float lift = restore[x];
            const float lifted = alpha > lift ? alpha : lift;
            const float cap = 1.0f - erase[x];
            alphas[x] = cap < lifted ? cap : lifted;
        }
        for (int32_t x = 0; x < columns; ++x) {
            const size_t i = size_t(x) + 1;
            const float alpha = alphas[x];
            out[4 * x] = unorm8(cb[i] * alpha);
            out[4 * x + 1] = unorm8(cg[i] * alpha);
            out[4 * x + 2] = unorm8(cr[i] * alpha);
            out[4 * x + 3] = unorm8(alpha);
        }
    }
}

}  // namespace

CutoutResult<std::unique_ptr<MetalMatte>> MetalMatte::create(std::shared_ptr<compute::ComputeDevice> device) {
    std::optional<compute::CommandQueue> queue;
    if (device) queue = device->makeCommandQueue();
    if (!queue) return CutoutError::failed("Metal is unavailable.");
    device->registerKernel(compute::Kernel::make<MatteArguments>(kKernelName, applyMatte));
    auto kernel = device->kernel(kKernelName);
    if (!kernel) return CutoutError::failed("The cut-out Metal kernel is unavailable.");
    auto cache = device->makeTextureCache();
    if (!cache) {
        return CutoutError::failed("Metal texture cache creation failed: " + std::to_string(cache.error()) +
                                   ".");
    }
    return std::unique_ptr<MetalMatte>(
        new MetalMatte(std::move(device), std::move(*queue), std::move(*kernel), std::move(*cache)));
}

CutoutResult<void> MetalMatte::process(const media::PixelBuffer& source, const FrameMask& mask,
                                       media::PixelBuffer& output, const CorrectionTextures& corrections,
                                       float choke) {
    if (source.width() != mask.width() || source.height() != mask.height())
        return CutoutError::failed("Vision mask dimensions do not match the decoded frame.");
    if (!textureCache_) return CutoutError::failed("The Metal texture cache is unavailable.");
    auto mapFailure = [](int32_t status) {
        return CutoutError::failed("A pixel buffer could not be mapped to Metal: " + std::to_string(status) +
                                   ".");
    };
    MatteArguments arguments;
    {
        auto view = textureCache_->map<BGRA8>(source);
        if (!view) return mapFailure(view.error());
        arguments.source = *view;
    }
    {
        auto view = textureCache_->map<float>(mask);
        if (!view) return mapFailure(view.error());
        arguments.mask = *view;
    }
    {
        auto view = textureCache_->map<BGRA8>(output);
        if (!view) return mapFailure(view.error());
        arguments.output = *view;
    }
    // The correction planes are the device's own; a plane of another format paints nothing.
    arguments.restore = PlaneView<Half>::of(corrections.restore).value_or(PlaneView<Half>{});
    arguments.erase = PlaneView<Half>::of(corrections.erase).value_or(PlaneView<Half>{});
    arguments.choke = choke;

    auto command = queue_.makeCommandBuffer();
    if (!command) return CutoutError::failed("Metal command creation failed.");
    const int32_t rows = output.height();
    if (!command->encode(kernel_, arguments, rows, int64_t(output.width()) * 40))
        return CutoutError::failed("Metal command creation failed.");
    const compute::CommandStatus status = command->commitAndWait();
    if (!status.completed)
        return CutoutError::from(status.error.value_or(foundation::Error{"The Metal matte command failed."}));
    return {};
}

}  // namespace kiv::cutout
