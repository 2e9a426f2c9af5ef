/*
 * Turns decoded frames into pooled BGRA buffers tagged as BT.709. Creation fixes the output size
 * through the pool; each conversion then draws a buffer, fills it by a plain row copy or by the
 * colour conversion, and attaches the colour description last, so that both routes end with the
 * same tagging.
 */
#include "kiv/cutout/gpu_color_converter.hpp"

#include <cstring>
#include <string>

#include "kiv/compute/tone_map.hpp"
#include "kiv/video_core/bt709_color.hpp"

namespace kiv::cutout {
using video_core::BT709Color;
using video_core::CutoutError;

CutoutResult<std::unique_ptr<GPUColorConverter>> GPUColorConverter::create(
    std::shared_ptr<compute::ComputeDevice> device, int32_t width, int32_t height) {
    if (!device) return CutoutError::failed("Metal is unavailable.");
    auto colorSpace = BT709Color::makeColorSpace();
    if (!colorSpace) return colorSpace.error();
    auto pool = device->makePixelBufferPool({width, height, media::PixelFormat::bgra, 0});
    if (!pool) {
        return CutoutError::failed(
            "The SDR Metal pixel buffer pool could not be created: " + std::to_string(pool.error()) + ".");
    }
    return std::unique_ptr<GPUColorConverter>(
        new GPUColorConverter(std::move(device), std::move(*pool), *colorSpace));
}

CutoutResult<media::PixelBuffer> GPUColorConverter::convert(const media::PixelBuffer& source) {
    auto made = device_->makeBuffer(pool_);
    if (!made) {
        return CutoutError::failed(
            "The SDR Metal pixel buffer could not be allocated: " + std::to_string(made.error()) + ".");
    }
    media::PixelBuffer output = std::move(*made);
    // The copy needs format and size to match the pool's buffer; a BGRA source of another size
    // takes the conversion route instead.
    if (source.pixelFormat() == media::PixelFormat::bgra && source.width() == output.width() &&
        source.height() == output.height()) {
        // Already 8-bit RGB: taken as it is.
        const size_t rowBytes = size_t(source.width()) * 4;
        // Copied row by row because the two buffers may pad their rows differently: 100 pixels are
        // 400 bytes, yet one stride could be 448 and the other 512. A single block copy would then
        // shift every row after the first.
        for (int32_t y = 0; y < source.height(); ++y) {
            std::memcpy(output.baseAddress() + size_t(y) * output.bytesPerRow(),
                        source.baseAddress() + size_t(y) * source.bytesPerRow(), rowBytes);
        }
    } else {
        // HDR is linearised, tone-mapped with the compute module's BT.2390 curve (reference white
        // at 1), taken to BT.709 primaries and encoded with the BT.709 camera curve; standard-range
        // video is converted by its matrix alone.
        auto status = compute::convertToBGRA(source, output, source.attachments(), true,
                                             compute::StandardRangeEncoding::bt709Oetf);
        if (!status) return CutoutError::from(status.error());
    }
    BT709Color::attach(output);
    return output;
}

}  // namespace kiv::cutout
