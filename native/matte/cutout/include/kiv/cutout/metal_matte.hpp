#pragma once
// The matte compositor: turns one colour-converted frame and its mask into one output frame with
// premultiplied alpha. The mask is refined against the frame's colours (an edge-aware 3 x 3
// average), choked, shaped with a smoothstep and corrected by the frame's painted brushes. It owns
// the compute device of a render, which the other stages of that render share.
#include <memory>
#include <optional>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/correction_renderer.hpp"
#include "kiv/cutout/frame_mask.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

class MetalMatte {
  public:
    static CutoutResult<std::unique_ptr<MetalMatte>> create(
        std::shared_ptr<compute::ComputeDevice> device = compute::ComputeDevice::systemDefault());

    const std::shared_ptr<compute::ComputeDevice>& device() const { return device_; }

    // source and output 'BGRA', mask 'L00f' of the source's size; choke within -0.25 ... 0.25.
    // Returns once the output holds the premultiplied frame; after a failure the output's content is
    // undefined and the matte stays usable.
    CutoutResult<void> process(const media::PixelBuffer& source, const FrameMask& mask,
                               media::PixelBuffer& output, const CorrectionTextures& corrections,
                               float choke);

    // Lets a test reach the refusal of a matte whose texture cache has gone.
    void dropTextureCacheForTesting() { textureCache_.reset(); }

  private:
    MetalMatte(std::shared_ptr<compute::ComputeDevice> device, compute::CommandQueue queue,
               compute::Kernel kernel, compute::TextureCache textureCache)
        : device_(std::move(device)),
          queue_(std::move(queue)),
          kernel_(std::move(kernel)),
          textureCache_(std::move(textureCache)) {}

    std::shared_ptr<compute::ComputeDevice> device_;
    compute::CommandQueue queue_;
    compute::Kernel kernel_;
    std::optional<compute::TextureCache> textureCache_;
};

}  // namespace kiv::cutout
