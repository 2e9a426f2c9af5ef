/*
 * Paints the user's correction strokes into two half-float planes, one for restoring and one for
 * erasing. For a given time, render() turns the strokes into discs, placed by each tracked
 * stroke's motion, and records one drawing pass per plane on a single command, then waits for it.
 * The kernel works on bands of rows, each of which clears its own rows and draws the part of every
 * disc that falls in them, so bands share no output. Positions are fractions of the frame until
 * the kernel scales them to pixels.
 */
#include "kiv/cutoutcore/correction_renderer.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::cutoutcore {
using compute::Half;
using compute::PlaneView;

namespace {

constexpr const char* kKernelName = "drawCorrectionDiscs";
constexpr uint16_t kFullStrength = 0x3C00;  // 1.0 as a half

// One pass over one plane. The shared pointer keeps the discs alive for as long as the arguments
// exist.
struct DiscArguments {
    PlaneView<Half> target;
    std::shared_ptr<const std::vector<GPUBrush>> brushes;  // null: nothing to draw
};

// Clears its rows, then draws every disc that reaches them. A disc covers the pixels whose centres
// lie within `pixels` of its centre; blending keeps the larger of what is there and what the disc
// gives, so overlapping discs combine by maximum. Half floats of non-negative values order like
// their bit patterns, so the maximum is taken on the stored bits.
void drawDiscs(const DiscArguments& a, int32_t firstRow, int32_t endRow) {
    const int32_t width = a.target.width(), height = a.target.height();
    // Clearing comes before the test for brushes, so a pass with nothing to draw still leaves a
    // plane of zeros and not whatever the memory held.
    for (int32_t y = firstRow; y < endRow; ++y) std::fill_n(a.target.row(y), width, Half{});
    if (!a.brushes) return;
    const float w = float(width), h = float(height);
    for (const GPUBrush& brush : *a.brushes) {
        // The radius is a fraction of the shorter side, so discs stay round in any frame: 0.05 in
        // a 1920 by 1080 frame is 54 pixels. Very small brushes are raised to one pixel.
        const float pixels = std::max(1.0f, brush.radius * std::min(w, h));
        const float cx = brush.centerX * w, cy = brush.centerY * h;
        // Pixel y has its centre at y + 0.5, hence the half taken off. With cy = 10 and pixels =
        // 3, the rows run from ceil(6.5) = 7 to floor(12.5) = 12, whose centres 7.5 and 12.5 both
        // lie 2.5 away. The limits also keep the disc inside this band.
        const int32_t top = std::max(firstRow, int32_t(std::ceil(cy - pixels - 0.5f)));
        const int32_t bottom = std::min(endRow - 1, int32_t(std::floor(cy + pixels - 0.5f)));
        const int32_t left = std::max(0, int32_t(std::ceil(cx - pixels - 0.5f)));
        const int32_t right = std::min(width - 1, int32_t(std::floor(cx + pixels - 0.5f)));
        if (top > bottom || left > right) continue;
        // An inner part that fills the disc has no falloff. Taking it separately also avoids
        // dividing by 1 - inner when that is zero.
        const bool solid = brush.inner >= 1;
        for (int32_t y = top; y <= bottom; ++y) {
            const float ly = (float(y) + 0.5f - cy) / pixels;
            const float ly2 = ly * ly;
            // Rounding can let a row just outside the disc through; the square root for the chord
            // would then be of a negative number.
            if (ly2 > 1) continue;
            auto distance = [&](int32_t x) {
                const float lx = (float(x) + 0.5f - cx) / pixels;
                return std::sqrt(lx * lx + ly2);
            };
            // The covered pixels of a row are one run; find its ends from the chord.
            const float chord = std::sqrt(1 - ly2) * pixels;
            // Rounded outwards, so the run may start or end a pixel too wide; the two loops below
            // trim it with the same distance test that defines the disc.
            int32_t x0 = std::max(left, int32_t(std::floor(cx - chord - 0.5f)));
            int32_t x1 = std::min(right, int32_t(std::ceil(cx + chord - 0.5f)));
            while (x0 <= x1 && distance(x0) > 1) ++x0;
            while (x1 >= x0 && distance(x1) > 1) --x1;
            Half* row = a.target.row(y);
            if (solid) {
                // Full strength is the largest value a disc can give, so it can overwrite without
                // comparing.
                std::fill(row + x0, row + x1 + 1, Half{kFullStrength});
                continue;
            }
            for (int32_t x = x0; x <= x1; ++x) {
                const float d = distance(x);
                // Full strength up to the inner radius, then a straight fall to zero at the rim:
                // with inner = 0.5, a pixel at d = 0.75 gets 1 - 0.25 / 0.5 = 0.5.
                const float strength = d <= brush.inner ? 1.0f : 1.0f - (d - brush.inner) / (1.0f - brush.inner);
                const uint16_t bits = compute::narrow(std::clamp(strength, 0.0f, 1.0f)).bits;
                if (bits > row[x].bits) row[x].bits = bits;
            }
        }
    }
}

}  // namespace

CutoutResult<std::unique_ptr<CorrectionRenderer>> CorrectionRenderer::create(
    std::shared_ptr<compute::ComputeDevice> device, int32_t width, int32_t height,
    std::vector<CorrectionStroke> strokes) {
    std::optional<compute::CommandQueue> queue;
    if (device) queue = device->makeCommandQueue();
    if (!queue) return CutoutError::failed("The correction Metal queue is unavailable.");
    // The kernel has to be registered before it can be required by name on the next line.
    device->registerKernel(compute::Kernel::make<DiscArguments>(kKernelName, drawDiscs));
    auto kernel = device->requireKernel(kKernelName);
    if (!kernel) return CutoutError::from(kernel.error());
    return std::unique_ptr<CorrectionRenderer>(new CorrectionRenderer(
        std::move(device), std::move(*queue), std::move(*kernel), width, height, std::move(strokes)));
}

BrushLists CorrectionRenderer::brushes(double seconds) const {
    BrushLists lists;
    for (const CorrectionStroke& stroke : strokes_) {
        // An empty stroke has no mean point; the division by the count below would be by zero.
        if (stroke.points.empty()) continue;
        const CorrectionMotion motion = stroke.track ? stroke.motion(seconds) : CorrectionMotion{};
        float sumX = 0, sumY = 0;
        for (const CorrectionPoint& p : stroke.points) {
            sumX += p.x;
            sumY += p.y;
        }
        const float count = float(stroke.points.size());
        const float cx = sumX / count, cy = sumY / count;
        std::vector<GPUBrush>& list = stroke.mode == CorrectionMode::restore ? lists.restore : lists.erase;
        for (const CorrectionPoint& p : stroke.points) {
            // Scales the stroke about its mean point, then shifts it. Points at x = 0.2 and 0.4
            // with scale 2 and offset 0.1 move to 0.2 and 0.6. The brush radius is not scaled.
            const float x = motion.offsetX + cx + (p.x - cx) * motion.scale;
            const float y = motion.offsetY + cy + (p.y - cy) * motion.scale;
            // A point moved out of the frame is held at its edge, so its disc still shows there.
            // Softness 0 gives inner = 1, a solid disc.
            list.push_back(GPUBrush{std::clamp(x, 0.0f, 1.0f), std::clamp(y, 0.0f, 1.0f), stroke.radius,
                                    1 - stroke.softness});
        }
    }
    return lists;
}

CutoutResult<void> CorrectionRenderer::encode(const std::vector<GPUBrush>& brushes,
                                              const media::PixelBuffer& target, compute::CommandBuffer& command) {
    // The view is taken without a check, so the target must be a half-float plane, as both planes
    // made by render() are.
    DiscArguments arguments{*PlaneView<Half>::of(target), nullptr};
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
    // Both passes go on the same command before it is committed, so one wait covers both and the
    // planes are returned once they are fully drawn.
    if (auto drawn = encode(lists.restore, *restore, *command); !drawn) return drawn.error();
    if (auto drawn = encode(lists.erase, *erase, *command); !drawn) return drawn.error();
    const compute::CommandStatus status = command->commitAndWait();
    if (!status.completed)
        return CutoutError::failed(status.errorDescription.value_or("The correction Metal command failed."));
    return CorrectionTextures{std::move(*restore), std::move(*erase)};
}

}  // namespace kiv::cutoutcore
