/*
 * Cuts a subject out of a frame: it refines the mask with the colours of the frame, applies the
 * painted corrections and writes premultiplied BGRA. process() maps the frame, mask and output
 * through the texture cache, hands them with the correction planes to the kernel, and waits for
 * the result. The kernel works on bands of output rows; it reads neighbouring rows of the source
 * and mask but writes just its own, so bands do not depend on each other. create() must succeed
 * first, as it supplies the queue, kernel and cache.
 */
#include "kiv/cutoutcore/metal_matte.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace kiv::cutoutcore {
using compute::BGRA8;
using compute::Half;
using compute::PlaneView;
using videocore::CutoutError;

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

struct Colour {
    float r, g, b;
};

Colour rgbOf(BGRA8 p) {
    return Colour{float(p.r) / 255.0f, float(p.g) / 255.0f, float(p.b) / 255.0f};
}

// NaN masks count as 0.
float unit(float v) {
    // fmax returns its other operand when one is NaN, which is what turns NaN into 0; std::max(v,
    // 0.0f) would hand the NaN on.
    return std::fmin(std::fmax(v, 0.0f), 1.0f);
}

// Adding a half rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128. The value is limited
// first, so the result fits a byte.
uint8_t unorm8(float v) {
    return uint8_t(unit(v) * 255.0f + 0.5f);
}

// A correction plane read at a pixel; outside the plane nothing is painted.
float strengthAt(const PlaneView<Half>& plane, int32_t x, int32_t y) {
    // Correction planes may be smaller than the frame or empty, so the bounds are checked for each
    // pixel.
    if (x >= plane.width() || y >= plane.height()) return 0;
    return compute::widen(plane.at(x, y));
}

void applyMatte(const MatteArguments& a, int32_t firstRow, int32_t endRow) {
    const int32_t width = a.source.width(), height = a.source.height();
    const int32_t columns = std::min(a.output.width(), width);
    // Keeps the division below finite when choke reaches 1.
    const float chokeScale = std::max(0.0001f, 1.0f - a.choke);
    // The command covers the output's rows, which may outnumber the source's; rows past the source
    // are left as they are.
    for (int32_t y = firstRow; y < std::min(endRow, height); ++y) {
        const BGRA8* sourceRows[3];
        const float* maskRows[3];
        int32_t rowCount = 0;
        int32_t centreRow = 0;
        for (int32_t dy = -1; dy <= 1; ++dy) {
            const int32_t ny = y + dy;
            if (ny < 0 || ny >= height) continue;
            // At the top row there is no row above, so the centre is entry 0 of the lists;
            // elsewhere it is entry 1.
            if (dy == 0) centreRow = rowCount;
            sourceRows[rowCount] = a.source.row(ny);
            maskRows[rowCount] = a.mask.row(ny);
            ++rowCount;
        }
        BGRA8* out = a.output.row(y);
        for (int32_t x = 0; x < columns; ++x) {
            const BGRA8 centre = sourceRows[centreRow][x];
            const Colour c0 = rgbOf(centre);
            float weighted = 0, total = 0;
            const int32_t xFirst = std::max(0, x - 1), xLast = std::min(width - 1, x + 1);
            for (int32_t r = 0; r < rowCount; ++r) {
                for (int32_t nx = xFirst; nx <= xLast; ++nx) {
                    const Colour n = rgbOf(sourceRows[r][nx]);
                    const float dr = n.r - c0.r, dg = n.g - c0.g, db = n.b - c0.b;
                    // Neighbours of a similar colour count most, so the mask's edge is drawn
                    // towards edges in the picture. An equal colour weighs 1; a difference of 0.1
                    // in one channel weighs exp(-1.6), about 0.2.
                    const float colourWeight = std::exp(-16.0f * std::sqrt(dr * dr + dg * dg + db * db));
                    const float spatialWeight = (r == centreRow && nx == x) ? 2.0f : 1.0f;
                    const float weight = colourWeight * spatialWeight;
                    weighted += unit(maskRows[r][nx]) * weight;
                    total += weight;
                }
            }
            // The centre pixel alone contributes a weight of 2, so the total cannot be near zero;
            // a flat mask keeps its value.
            const float refined = weighted / std::max(total, 0.0001f);
            // Takes choke off the bottom and stretches the rest back to 0..1: with choke 0.2, a
            // refined 0.6 becomes 0.4 / 0.8 = 0.5, and values up to 0.2 become 0.
            const float trimmed = std::clamp((refined - a.choke) / chokeScale, 0.0f, 1.0f);
            // A smooth step that keeps 0, 0.5 and 1 and steepens the middle: 0.25 becomes 0.15625.
            float alpha = trimmed * trimmed * (3.0f - 2.0f * trimmed);
            // Restoring raises alpha to at least its strength, then erasing caps it at one minus
            // its own. Erasing therefore wins where both are painted: with both at 1, alpha is 0.
            alpha = std::min(1.0f - strengthAt(a.erase, x, y), std::max(alpha, strengthAt(a.restore, x, y)));
            // The colour comes from the centre pixel unblended, since the neighbours affect alpha
            // alone, and is multiplied by alpha.
            out[x] = BGRA8{unorm8(c0.b * alpha), unorm8(c0.g * alpha), unorm8(c0.r * alpha), unorm8(alpha)};
        }
    }
}

}  // namespace

CutoutResult<std::unique_ptr<MetalMatte>> MetalMatte::create(std::shared_ptr<compute::ComputeDevice> device) {
    std::optional<compute::CommandQueue> queue;
    if (device) queue = device->makeCommandQueue();
    if (!queue) return CutoutError::failed("Metal is unavailable.");
    // Registering comes first, because the lookup below finds the kernel by its name.
    device->registerKernel(compute::Kernel::make<MatteArguments>(kKernelName, applyMatte));
    auto kernel = device->kernel(kKernelName);
    if (!kernel) return CutoutError::failed("The cut-out Metal kernel is unavailable.");
    auto cache = device->makeTextureCache();
    if (!cache) {
        return CutoutError::failed("Metal texture cache creation failed: " + std::to_string(cache.error()) + ".");
    }
    return std::unique_ptr<MetalMatte>(
        new MetalMatte(std::move(device), std::move(*queue), std::move(*kernel), std::move(*cache)));
}

CutoutResult<void> MetalMatte::process(const media::PixelBuffer& source, const FrameMask& mask,
                                       media::PixelBuffer& output, const CorrectionTextures& corrections,
                                       float choke) {
    // The kernel indexes the mask with the source's coordinates, so a smaller mask would be read
    // outside its rows.
    if (source.width() != mask.width() || source.height() != mask.height())
        return CutoutError::failed("Vision mask dimensions do not match the decoded frame.");
    if (!textureCache_) return CutoutError::failed("The Metal texture cache is unavailable.");
    auto mapFailure = [](int32_t status) {
        return CutoutError::failed("A pixel buffer could not be mapped to Metal: " + std::to_string(status) + ".");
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
    // Waiting here means the output is complete when process() returns, and the mapped buffers are
    // in use no longer than the call.
    const compute::CommandStatus status = command->commitAndWait();
    if (!status.completed)
        return CutoutError::failed(status.errorDescription.value_or("The Metal matte command failed."));
    return {};
}

}  // namespace kiv::cutoutcore
