#pragma once
// Brings every decoded source frame to what the matte and the writer work on: 8-bit BGRA in
// standard-range BT.709. High-dynamic-range frames (PQ, HLG) are tone-mapped on the way; the
// output buffers come from a pool of the source's coded size and carry the BT.709 tags.
#include <cstdint>
#include <memory>

#include "kiv/compute/device.hpp"
#include "kiv/media/color.hpp"
#include "kiv/media/pixel_buffer.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

using video_core::CutoutResult;

class GPUColorConverter {
  public:
    static CutoutResult<std::unique_ptr<GPUColorConverter>> create(
        std::shared_ptr<compute::ComputeDevice> device, int32_t width, int32_t height);

    // A new pool buffer holding `source` ('x420' as decoded, or 'BGRA') in standard-range BT.709.
    CutoutResult<media::PixelBuffer> convert(const media::PixelBuffer& source);

  private:
    GPUColorConverter(std::shared_ptr<compute::ComputeDevice> device, media::PixelBufferPool pool,
                      media::ColorSpace colorSpace)
        : device_(std::move(device)), pool_(std::move(pool)), colorSpace_(colorSpace) {}

    std::shared_ptr<compute::ComputeDevice> device_;
    media::PixelBufferPool pool_;
    media::ColorSpace colorSpace_;
};

}  // namespace kiv::cutout
