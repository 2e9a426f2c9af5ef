/*
 * Resamples frames into the model's input picture and the model's mask back to the size of the
 * source, both by bilinear sampling over bands of rows. Creation works out the chain from source
 * to upright to model space and allocates the buffers once; preparing walks that chain backwards
 * for each model pixel, restoring walks it forwards for each source pixel. Each call writes over
 * the buffer of the previous one, so a result has to be used before the same step runs again.
 */
#include "kiv/cutout/model_image_processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "kiv/compute/parallel.hpp"
#include "kiv/compute/tone_map.hpp"
#include "kiv/video_core/orientation.hpp"

namespace kiv::cutout {
using foundation::AffineTransform;
using foundation::Point;
using foundation::Rect;

namespace {

GPUModelError invalidImageWork(std::string message) {
    return GPUModelError::invalid(std::move(message));
}

ModelImageProcessor::Outcome<media::PixelBuffer> makeBuffer(compute::ComputeDevice& device, int32_t width,
                                                            int32_t height, media::PixelFormat format) {
    // The pool lives only for this call, so every buffer comes from a pool of its own, and a
    // failure of either step reports its status number.
    auto pool = device.makePixelBufferPool({width, height, format, 1, 1});
    if (!pool)
        return invalidImageWork("Could not allocate the model's GPU pixel buffer (" +
                                std::to_string(pool.error()) + ").");
    auto buffer = device.makeBuffer(*pool);
    if (!buffer) {
        return invalidImageWork("Could not allocate the model's GPU pixel buffer (" +
                                std::to_string(buffer.error()) + ").");
    }
    return std::move(*buffer);
}

// The centre of pixel (column, row), rows counted from the top, in image space.
inline Point centre(int32_t column, int32_t row, double height) {
    // Image space has y pointing up while rows count down: with a height of 4, row 0 has its
    // centre at y = 3.5 and row 3 at y = 0.5.
    return {double(column) + 0.5, height - double(row) - 0.5};
}

// Bilinear weights of an image-space point on a grid of `height` rows: the top-left sample index
// and the fractions towards the next column and row, the position first clamped to the centres of
// the pixels inside [minX, maxX) x [minY, maxY) (also in image space) so nothing outside leaks in.
struct Tap {
    int32_t x0, y0, x1, y1;
    float fx, fy;
};
inline Tap tap(Point p, double height, const Rect& inside) {
    // The limits are pixel indices whose centres lie in the rectangle. For x from 12.25 to 87.75,
    // floor(12.75) gives 12 and ceil(87.25) - 1 gives 87.
    const double lowX = std::floor(inside.minX() + 0.5), highX = std::ceil(inside.maxX() - 0.5) - 1;
    // The same limits for rows, where the rectangle's top edge, maxY, becomes the lowest row
    // number because of the flip.
    const double lowRow = std::floor(height - inside.maxY() + 0.5),
                 highRow = std::ceil(height - inside.minY() - 0.5) - 1;
    // Subtracting 0.5 turns a position into a sample index, as index 3 has its centre at 3.5. A
    // rectangle too thin to hold a pixel centre makes the high limit smaller than the low one, for
    // which std::clamp is undefined; the inner max collapses the range to the low limit instead.
    const double x = std::clamp(p.x - 0.5, lowX, std::max(lowX, highX));
    const double y = std::clamp(height - p.y - 0.5, lowRow, std::max(lowRow, highRow));
    Tap t;
    t.x0 = int32_t(std::floor(x));
    t.y0 = int32_t(std::floor(y));
    t.fx = float(x - t.x0);
    t.fy = float(y - t.y0);
    // A fraction of zero reuses the same sample. The clamp's upper limit is a whole number, so at
    // the last column of a grid 4 wide x is 3, fx is 0 and x1 stays 3 instead of reading column 4.
    t.x1 = t.fx > 0 ? t.x0 + 1 : t.x0;
    t.y1 = t.fy > 0 ? t.y0 + 1 : t.y0;
    return t;
}

// Whether the point lies in the rectangle, with a tolerance for rounding at its edges.
inline bool inside(const Rect& r, Point p) {
    constexpr double kSlack = 1e-6;
    return p.x >= r.minX() - kSlack && p.x <= r.maxX() + kSlack && p.y >= r.minY() - kSlack &&
           p.y <= r.maxY() + kSlack;
}

}  // namespace

ModelImageProcessor::Outcome<std::unique_ptr<ModelImageProcessor>> ModelImageProcessor::create(
    std::shared_ptr<compute::ComputeDevice> device, int32_t sourceWidth, int32_t sourceHeight,
    int32_t modelWidth, int32_t modelHeight, const AffineTransform& orientation,
    ModelImageSizingPolicy policy) {
    if (!device) return invalidImageWork("Metal is required for model image processing.");
    // The scales below divide by the display size derived from these values, so zero has to be
    // turned away first.
    if (std::min({sourceWidth, sourceHeight, modelWidth, modelHeight}) < 1) {
        return invalidImageWork("The source and model dimensions must be positive.");
    }
    std::unique_ptr<ModelImageProcessor> processor(new ModelImageProcessor());
    processor->device_ = std::move(device);
    processor->sourceBounds_ = Rect::make(0, 0, sourceWidth, sourceHeight);
    // The bounds tests in both directions use an upright rectangle starting at (0, 0), so this
    // transform has to place the upright picture at the origin. Only the size of the display
    // bounds is used below, not their position.
    processor->sourceToUpright_ =
        video_core::normalizedSourceTransform(sourceWidth, sourceHeight, orientation);
    processor->uprightToSource_ = processor->sourceToUpright_.inverted();
    const Rect display = video_core::transformedDisplayBounds(sourceWidth, sourceHeight, orientation);
    const double w = display.size.width, h = display.size.height;
    processor->uprightBounds_ = Rect::make(0, 0, w, h);
    processor->modelBounds_ = Rect::make(0, 0, modelWidth, modelHeight);
    if (policy == ModelImageSizingPolicy::letterbox) {
        // The smaller ratio keeps the whole picture visible. An upright 1920 x 1080 picture in a
        // 1024 x 1024 model gets s = min(0.533, 0.948) = 0.533, so it covers 1024 x 576 and is
        // shifted up by (1024 - 576) / 2 = 224. The scale comes first, so the shift is in model
        // pixels.
        const double s = std::min(double(modelWidth) / w, double(modelHeight) / h);
        processor->placement_ = AffineTransform::scale(s, s).concatenating(AffineTransform::translation(
            (double(modelWidth) - s * w) / 2, (double(modelHeight) - s * h) / 2));
    } else {
        // Each axis gets its own scale, so the picture fills the model frame without bars but may
        // lose its proportions.
        processor->placement_ = AffineTransform::scale(double(modelWidth) / w, double(modelHeight) / h);
    }
    compute::ComputeDevice& d = *processor->device_;
    auto input = makeBuffer(d, modelWidth, modelHeight, media::PixelFormat::bgra);
    if (!input) return input.error();
    processor->input_ = std::make_unique<media::PixelBuffer>(std::move(*input));
    auto output = makeBuffer(d, sourceWidth, sourceHeight, media::PixelFormat::l00f);
    if (!output) return output.error();
    processor->output_ = std::make_unique<media::PixelBuffer>(std::move(*output));
    // Holds the BGRA copy of a frame that arrives in another pixel format, at the size of the
    // source.
    auto converted = makeBuffer(d, sourceWidth, sourceHeight, media::PixelFormat::bgra);
    if (!converted) return converted.error();
    processor->converted_ = std::make_unique<media::PixelBuffer>(std::move(*converted));
    return processor;
}

ModelImageProcessor::Outcome<media::PixelBuffer> ModelImageProcessor::prepare(
    const media::PixelBuffer& frame) {
    // The transforms and buffers were made for one source size, so a frame of another size cannot
    // be handled by this processor.
    if (frame.width() != int32_t(sourceBounds_.width()) ||
        frame.height() != int32_t(sourceBounds_.height())) {
        return invalidImageWork("Source dimensions changed during model inference.");
    }
    // Points at the caller's frame, or at the converted copy; a frame already in BGRA is sampled
    // directly without an extra pass.
    const media::PixelBuffer* picture = &frame;
    if (frame.pixelFormat() != media::PixelFormat::bgra) {
        // Decoded video: HDR is tone-mapped to standard range, everything is encoded as sRGB.
        auto status = compute::convertToBGRA(frame, *converted_, frame.attachments(), true,
                                             compute::StandardRangeEncoding::srgb);
        if (!status) return invalidImageWork(status.error().message);
        picture = converted_.get();
    }
    auto sourceView = compute::PlaneView<compute::BGRA8>::of(*picture);
    auto inputView = compute::PlaneView<compute::BGRA8>::of(*input_);
    if (!sourceView || !inputView)
        return invalidImageWork("The frame's pixel format cannot be prepared for the model.");
    // Transforms apply from left to right: first the placement is undone, giving upright
    // coordinates, then the upright picture is turned back into the source's own orientation.
    const AffineTransform modelToSource = placement_.inverted().concatenating(uprightToSource_);
    const AffineTransform modelToUpright = placement_.inverted();
    const double modelHeight = modelBounds_.height(), sourceHeight = sourceBounds_.height();
    const Rect uprightBounds = uprightBounds_, sourceBounds = sourceBounds_;
    const auto src = *sourceView;
    const auto dst = *inputView;
    // A band writes only its own rows of the destination and otherwise reads shared values, so no
    // band depends on the result of another.
    compute::forEachRowBand(dst.height(), int64_t(dst.width()) * 8, [&](int32_t first, int32_t end) {
        for (int32_t row = first; row < end; ++row) {
            compute::BGRA8* out = dst.row(row);
            for (int32_t column = 0; column < dst.width(); ++column) {
                const Point p = centre(column, row, modelHeight);
                // The test is made in upright space, where the bars of a letterbox fall outside
                // the picture. In the 1920 x 1080 example, model row 100 has y = 923.5, which maps
                // to (923.5 - 224) / 0.533 = 1311.6, above 1080, so the pixel becomes opaque
                // black.
                if (!inside(uprightBounds, modelToUpright.apply(p))) {
                    out[column] = compute::BGRA8{0, 0, 0, 255};
                    continue;
                }
                const Tap t = tap(modelToSource.apply(p), sourceHeight, sourceBounds);
                const compute::BGRA8 a = src.at(t.x0, t.y0), b = src.at(t.x1, t.y0);
                const compute::BGRA8 c = src.at(t.x0, t.y1), e = src.at(t.x1, t.y1);
                // Blends along the two rows, then between them: 10, 20 over 30, 40 with fx = 0.5
                // and fy = 0.25 gives 15 and 35, then 20. The fractions stay between 0 and 1, so
                // the result lies among its inputs and fits a byte.
                auto mix = [&](uint8_t va, uint8_t vb, uint8_t vc, uint8_t ve) {
                    const float top = float(va) + (float(vb) - float(va)) * t.fx;
                    const float bottom = float(vc) + (float(ve) - float(vc)) * t.fx;
                    return uint8_t(std::lround(top + (bottom - top) * t.fy));
                };
                out[column] = compute::BGRA8{mix(a.b, b.b, c.b, e.b), mix(a.g, b.g, c.g, e.g),
                                             mix(a.r, b.r, c.r, e.r), 255};
            }
        }
    });
    return *input_;
}

ModelImageProcessor::Outcome<media::PixelBuffer> ModelImageProcessor::restore(
    const media::PixelBuffer& mask) {
    if (mask.width() != int32_t(modelBounds_.width()) || mask.height() != int32_t(modelBounds_.height())) {
        return invalidImageWork("The model returned an unexpected mask size.");
    }
    auto floats = compute::PlaneView<float>::of(mask);
    auto halves = compute::PlaneView<compute::Half>::of(mask);
    auto outputView = compute::PlaneView<float>::of(*output_);
    if ((!floats && !halves) || !outputView)
        return invalidImageWork("The model returned an unexpected mask format.");
    // Reads the mask through whichever view matched its format, widening half floats, so the loop
    // below needs a single version.
    auto sample = [&](int32_t x, int32_t y) {
        return floats ? floats->at(x, y) : compute::widen(halves->at(x, y));
    };
    // The placed picture in the model frame: sampling stays inside it, so bars never leak in.
    const Rect placed = uprightBounds_.applying(placement_).intersection(modelBounds_);
    const AffineTransform sourceToModel = sourceToUpright_.concatenating(placement_);
    const double modelHeight = modelBounds_.height(), sourceHeight = sourceBounds_.height();
    const Rect uprightBounds = uprightBounds_;
    const AffineTransform toUpright = sourceToUpright_;
    const auto dst = *outputView;
    compute::forEachRowBand(dst.height(), int64_t(dst.width()) * 8, [&](int32_t first, int32_t end) {
        for (int32_t row = first; row < end; ++row) {
            float* out = dst.row(row);
            for (int32_t column = 0; column < dst.width(); ++column) {
                const Point p = centre(column, row, sourceHeight);
                // An empty placement would leave no mask sample to read, so it yields 0 just as
                // points outside the upright picture do.
                if (!inside(uprightBounds, toUpright.apply(p)) || placed.isEmpty()) {
                    out[column] = 0;
                    continue;
                }
                // With the same letterbox, the top source row at y = 1079.5 lands at model y =
                // 799.73, which is row 223.77. Clamping to the placed picture moves it to row 224,
                // the first one that holds picture, so the bar's row 223 adds nothing to the edge.
                const Tap t = tap(sourceToModel.apply(p), modelHeight, placed);
                const float top = sample(t.x0, t.y0) + (sample(t.x1, t.y0) - sample(t.x0, t.y0)) * t.fx;
                const float bottom = sample(t.x0, t.y1) + (sample(t.x1, t.y1) - sample(t.x0, t.y1)) * t.fx;
                out[column] = top + (bottom - top) * t.fy;
            }
        }
    });
    return *output_;
}

}  // namespace kiv::cutout
