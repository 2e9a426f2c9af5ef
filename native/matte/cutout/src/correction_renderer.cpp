/*
 * Paints the mask correction strokes that apply at one moment into two half-float planes, one for
 * restore and one for erase. `create` sets up the queue and the kernel, then `render` asks
 * `brushes` for the moved discs and has `encode` queue one draw per plane on a single command.
 * `drawDiscs` does the pixel work over a band of rows. Both draws go through the same `strengths_`
 * scratch memory, so they must not overlap in time, and `render` waits for the command before it
 * returns.
 */
#include "kiv/cutout/correction_renderer.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::cutout {
using compute::Half;
using compute::PlaneView;

namespace {

constexpr const char* kKernelName = "drawCorrectionDiscs";

// The target view and `strengths` point at memory owned elsewhere, which has to stay in place
// until the command has run; the brush list is held by shared ownership.
struct DiscArguments {
    PlaneView<Half> target;
    float* strengths = nullptr;  // width x height floats the discs are drawn into first
    std::shared_ptr<const std::vector<GPUBrush>> brushes;  // null: nothing to draw
};

// Clears its rows, then draws every disc that reaches them. A disc covers the pixels whose centres
// lie within `pixels` of its centre; blending keeps the larger of what is there and what the disc
// gives, so overlapping discs combine by maximum. The discs are drawn in 32-bit floats and the rows
// narrowed to halves at the end: rounding to a half keeps order, so the maximum of the halves is
// the half of the maximum.
void drawDiscs(const DiscArguments& a, int32_t firstRow, int32_t endRow) {
    const int32_t width = a.target.width(), height = a.target.height();
    float* const strengths = a.strengths;
    // Touches rows from `firstRow` up to but not including `endRow`, so calls for separate bands
    // never write to the same memory.
    std::fill(strengths + size_t(firstRow) * size_t(width), strengths + size_t(endRow) * size_t(width), 0.0f);
    if (a.brushes) {
        const float w = float(width), h = float(height);
        for (const GPUBrush& brush : *a.brushes) {
            // The radius is a share of the shorter side and never falls below one pixel: 0.05 at
            // 1920 x 1080 gives 54 pixels, while 0.0005 would give 0.54 and is raised to 1.
            const float pixels = std::max(1.0f, brush.radius * std::min(w, h));
            const float cx = brush.centerX * w, cy = brush.centerY * h;
            // Pixel y has its centre at y + 0.5, hence the half taken off before rounding. With cy
            // = 10 and pixels = 3 the rows run from ceil(6.5) = 7 to floor(12.5) = 12, whose
            // centres both lie 2.5 from the disc's centre.
            const int32_t top = std::max(firstRow, int32_t(std::ceil(cy - pixels - 0.5f)));
            const int32_t bottom = std::min(endRow - 1, int32_t(std::floor(cy + pixels - 0.5f)));
            const int32_t left = std::max(0, int32_t(std::ceil(cx - pixels - 0.5f)));
            const int32_t right = std::min(width - 1, int32_t(std::floor(cx + pixels - 0.5f)));
            if (top > bottom || left > right) continue;
            const float inner = brush.inner;
            const bool solid = inner >= 1;
            // With `inner` at 1 this divides by zero, but the solid branch below leaves the row
            // before the value is used.
            const float perFade = 1.0f / (1.0f - inner);
            const float perPixel = 1.0f / pixels;
            for (int32_t y = top; y <= bottom; ++y) {
                const float ly = (float(y) + 0.5f - cy) / pixels;
                const float ly2 = ly * ly;
                // Rounding can leave an edge row just outside the disc, and the square root of a
                // negative number for the chord would be NaN.
                if (ly2 > 1) continue;
                auto distance = [&](int32_t x) {
                    const float lx = (float(x) + 0.5f - cx) / pixels;
                    return std::sqrt(lx * lx + ly2);
                };
                // The covered pixels of a row are one run; find its ends from the chord.
                const float chord = std::sqrt(1 - ly2) * pixels;
                // Floor and ceil start up to a pixel too wide, and the loops then trim with the
                // exact distance. With cx = 10 and chord = 2.4, x0 starts at 7 (centre 2.5 away)
                // and moves to 8, and x1 goes from 12 to 11.
                int32_t x0 = std::max(left, int32_t(std::floor(cx - chord - 0.5f)));
                int32_t x1 = std::min(right, int32_t(std::ceil(cx + chord - 0.5f)));
                while (x0 <= x1 && distance(x0) > 1) ++x0;
                while (x1 >= x0 && distance(x1) > 1) --x1;
                float* row = strengths + size_t(y) * size_t(width);
                if (solid) {
                    // No strength exceeds 1, so a solid disc can overwrite without comparing.
                    std::fill(row + x0, row + x1 + 1, 1.0f);
                    continue;
                }
                // Within `inner` the fall-off is at least 1 and the clamp makes it exactly 1.
                float* const run = row + x0;
                const int32_t count = x1 - x0 + 1;
                for (int32_t i = 0; i < count; ++i) {
                    const float lx = (float(x0 + i) + 0.5f - cx) * perPixel;
                    const float d = std::sqrt(lx * lx + ly2);
                    // The strength falls in a straight line from 1 at `inner` to 0 at the rim:
                    // with `inner` 0.5, a distance of 0.75 gives 1 - 0.25 * 2 = 0.5.
                    float strength = 1.0f - (d - inner) * perFade;
                    strength = strength < 0.0f ? 0.0f : strength;
                    strength = strength > 1.0f ? 1.0f : strength;
                    const float current = run[i];
                    run[i] = current > strength ? current : strength;
                }
            }
        }
    }
    // Runs even without brushes, so the target is then filled with zeros instead of keeping its
    // earlier contents.
    for (int32_t y = firstRow; y < endRow; ++y) {
        const float* row = strengths + size_t(y) * size_t(width);
        Half* out = a.target.row(y);
        for (int32_t x = 0; x < width; ++x) out[x] = compute::narrow(row[x]);
    }
}

}  // namespace

CutoutResult<std::unique_ptr<CorrectionRenderer>> CorrectionRenderer::create(
    std::shared_ptr<compute::ComputeDevice> device, int32_t width, int32_t height,
    std::vector<CorrectionStroke> strokes) {
    std::optional<compute::CommandQueue> queue;
    // A null device leaves `queue` empty and so ends in the same error as a device that gives no
    // queue.
    if (device) queue = device->makeCommandQueue();
    if (!queue) return CutoutError::failed("The correction Metal queue is unavailable.");
    // The kernel has to be registered before it can be asked for by name.
    device->registerKernel(compute::Kernel::make<DiscArguments>(kKernelName, drawDiscs));
    auto kernel = device->requireKernel(kKernelName);
    if (!kernel) return CutoutError::from(kernel.error());
    return std::unique_ptr<CorrectionRenderer>(new CorrectionRenderer(
        std::move(device), std::move(*queue), std::move(*kernel), width, height, std::move(strokes)));
}

BrushLists CorrectionRenderer::brushes(double seconds) const {
    BrushLists lists;
    for (const CorrectionStroke& stroke : strokes_) {
        if (stroke.points.empty()) continue;
        const CorrectionMotion motion = stroke.track ? stroke.motion(seconds) : CorrectionMotion{};
        float sumX = 0, sumY = 0;
        for (const CorrectionPoint& p : stroke.points) {
            sumX += p.x;
            sumY += p.y;
        }
        const float count = float(stroke.points.size());
        // The mean of the points is the fixed centre for scaling, so a change of scale alone
        // spreads or gathers the stroke without shifting it.
        const float cx = sumX / count, cy = sumY / count;
        std::vector<GPUBrush>& list = stroke.mode == CorrectionMode::restore ? lists.restore : lists.erase;
        for (const CorrectionPoint& p : stroke.points) {
            // For x values 0.2 and 0.4 the mean is 0.3; with scale 2 and offset 0.1 they become
            // 0.2 and 0.6.
            const float x = motion.offsetX + cx + (p.x - cx) * motion.scale;
            const float y = motion.offsetY + cy + (p.y - cy) * motion.scale;
            // A centre that moves out of the frame is held at its border. Softness turns into its
            // complement, the share of the radius at full strength, so softness 0 gives a solid
            // disc.
            list.push_back(GPUBrush{std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f), stroke.radius,
                                    1 - stroke.softness});
        }
    }
    return lists;
}

CutoutResult<void> CorrectionRenderer::encode(const std::vector<GPUBrush>& brushes,
                                              const media::PixelBuffer& target,
                                              compute::CommandBuffer& command) {
    DiscArguments arguments{*PlaneView<Half>::of(target), nullptr, nullptr};
    // Both draws of one render ask for the same size, so the second resize does not move the
    // memory that the first draw's arguments already point at.
    strengths_.resize(size_t(width_) * size_t(height_));
    arguments.strengths = strengths_.data();
    // An empty list leaves `brushes` null, and the draw is still encoded because it is what clears
    // the target.
    if (!brushes.empty()) {
        auto data = device_->makeDataBuffer<GPUBrush>(brushes);
        if (!data) return CutoutError::failed("The correction Metal brush buffer is unavailable.");
        arguments.brushes = std::move(*data);
    }
    if (!command.encode(kernel_, std::move(arguments), height_, int64_t(width_)))
        return CutoutError::failed("The correction Metal encoder is unavailable.");
    return {};
}

CutoutResult<CorrectionTextures> CorrectionRenderer::render(double seconds) {
    auto restore = device_->makePlane(width_, height_, media::PixelFormat::l00h);
    auto erase = device_->makePlane(width_, height_, media::PixelFormat::l00h);
    if (!restore || !erase) return CutoutError::failed("A correction Metal texture could not be allocated.");
    const BrushLists lists = brushes(seconds);
    auto command = queue_.makeCommandBuffer();
    if (!command) return CutoutError::failed("The correction Metal command is unavailable.");
    if (auto drawn = encode(lists.restore, *restore, *command); !drawn) return drawn.error();
    if (auto drawn = encode(lists.erase, *erase, *command); !drawn) return drawn.error();
    // After this wait the planes are filled and `strengths_` is free for the next render.
    const compute::CommandStatus status = command->commitAndWait();
    if (!status.completed)
        return CutoutError::from(
            status.error.value_or(foundation::Error{"The correction Metal command failed."}));
    return CorrectionTextures{std::move(*restore), std::move(*erase)};
}

}  // namespace kiv::cutout
