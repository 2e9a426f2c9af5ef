/*
 * Turns a decoded picture upright in up to two steps: x420 input is first converted to BGRA at its
 * coded size, tone-mapped if asked, and the result is then resampled through the inverse of the
 * display transform. When the transform leaves the picture in place, the conversion writes
 * straight into the output and the second step is skipped. Results go into new buffers, and the
 * presentation time and duration are carried over.
 */
#include "kiv/video_frames/frame_orienter.hpp"

#include "kiv/compute/resample.hpp"
#include "kiv/compute/tone_map.hpp"
#include "kiv/video_core/bt709_color.hpp"
#include "kiv/video_core/orientation.hpp"

namespace kiv::video_frames {
using foundation::AffineTransform;
using foundation::Rect;
using video_core::DecodedFrame;

namespace {

const char* const kAllocationFailed = "The oriented GPU video frame could not be allocated.";

// The vertical flip within a height k: (x, y) -> (x, k - y).
AffineTransform flip(double k) {
    // Its own inverse: with k = 100, y = 30 becomes 70 and 70 becomes 30 again.
    return AffineTransform{1, 0, 0, -1, 0, k};
}

}  // namespace

bool isHighDynamicRange(const media::FormatDescription& format) {
    // A format without a transfer function tag counts as standard range.
    return format.extensions.transferFunction &&
           media::isHighDynamicRange(*format.extensions.transferFunction);
}

FramesResult<std::unique_ptr<FrameOrienter>> FrameOrienter::create(const AffineTransform& transform,
                                                                   bool toneMapsHighDynamicRange,
                                                                   media::ColorAttachments sourceColor,
                                                                   FrameOrienterFaults faults) {
    if (faults.noComputeDevice) return NativeFrameError{"Metal video orientation is unavailable."};
    return std::unique_ptr<FrameOrienter>(
        new FrameOrienter(transform, toneMapsHighDynamicRange, sourceColor, faults));
}

FramesResult<DecodedFrame> FrameOrienter::apply(const DecodedFrame& frame) const {
    if (transform_.isIdentity() && !toneMapsHighDynamicRange_) return frame;

    const int32_t w = frame.buffer.width(), h = frame.buffer.height();
    // The renderer's images have a bottom-left origin; N places the picture upright there.
    const AffineTransform n = video_core::normalizedSourceTransform(w, h, transform_);
    // The box around the placed picture gives the output size: a quarter turn of 1920x1080 yields
    // 1080x1920. Standardizing keeps width and height positive.
    const Rect extent = Rect::make(0, 0, w, h).applying(n).standardized();
    const int32_t outWidth = int32_t(extent.width()), outHeight = int32_t(extent.height());

    if (faults_.refuseAllocation) return NativeFrameError{kAllocationFailed};
    auto output = media::PixelBuffer::create(outWidth, outHeight, media::PixelFormat::bgra);
    if (!output) return NativeFrameError{kAllocationFailed};

    // First into BGRA at the coded size (tone-mapped where asked), then turned.
    media::PixelBuffer bgra = frame.buffer;
    // Tone mapping happens only in this conversion; a buffer in another format goes directly to
    // the resampling and is read as BGRA.
    if (frame.buffer.pixelFormat() == media::PixelFormat::x420) {
        auto converted = media::PixelBuffer::create(w, h, media::PixelFormat::bgra);
        if (!converted) return NativeFrameError{kAllocationFailed};
        media::ColorAttachments color = frame.buffer.attachments();
        // The track's tags fill the gaps one by one, so a picture that carries only its matrix
        // keeps it and takes primaries and transfer function from the track.
        if (!color.colorPrimaries) color.colorPrimaries = sourceColor_.colorPrimaries;
        if (!color.transferFunction) color.transferFunction = sourceColor_.transferFunction;
        if (!color.yCbCrMatrix) color.yCbCrMatrix = sourceColor_.yCbCrMatrix;
        // Upright already: convert straight into the output.
        media::PixelBuffer& target = n.isIdentity() ? *output : *converted;
        auto status = compute::convertToBGRA(frame.buffer, target, color, toneMapsHighDynamicRange_);
        if (!status) return status.error();
        if (n.isIdentity()) {
            video_core::BT709Color::attach(*output);
            return DecodedFrame{std::move(*output), frame.presentationTime, frame.duration};
        }
        bgra = std::move(*converted);
    }

    // Output pixel (top-left coordinates) -> bottom-left -> undo the move to the origin -> undo N ->
    // top-left coordinates of the coded picture.
    const AffineTransform outputToSource =
        flip(extent.height())
            .concatenating(AffineTransform::translation(extent.minX(), extent.minY()))
            .concatenating(n.inverted())
            .concatenating(flip(h));
    auto status = compute::resampleBGRA(bgra, *output, outputToSource);
    if (!status) return status.error();
    // The output is a new buffer, so its colour tags are set here, as on the direct path above.
    video_core::BT709Color::attach(*output);
    return DecodedFrame{std::move(*output), frame.presentationTime, frame.duration};
}

}  // namespace kiv::video_frames
