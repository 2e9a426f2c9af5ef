#pragma once
// Maps frames between a source's coded grid and a segmentation model's fixed-size picture, both
// ways, on the compute device. Geometry lives in image space: pixel units, origin at the bottom-left
// corner, y growing upwards. `prepare` uprights a source frame by its orientation transform, places
// it in the model frame by the sizing policy over opaque black and encodes it as sRGB 'BGRA';
// `restore` takes the model's one-channel mask back onto the coded source grid as 'L00f', without
// any colour management. Resampling is bilinear.
//
// Both calls hand back the processor's own buffer, rewritten by the next call of the same kind. One
// caller at a time; a failed call leaves the processor usable.
#include <cstdint>
#include <memory>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/gpu_model.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::cutout {

enum class ModelImageSizingPolicy : uint8_t {
    letterbox,  // uniform scale, centred; bars on the two sides of the short dimension
    stretch,    // each axis scaled on its own to fill the whole model frame
};

class ModelImageProcessor {
  public:
    template <class T>
    using Outcome = foundation::Expected<T, GPUModelError>;

    // `device`: the compute device, nothing when the system gives none. `orientation`: the track's
    // preferred transform.
    static Outcome<std::unique_ptr<ModelImageProcessor>> create(
        std::shared_ptr<compute::ComputeDevice> device, int32_t sourceWidth, int32_t sourceHeight,
        int32_t modelWidth, int32_t modelHeight, const foundation::AffineTransform& orientation,
        ModelImageSizingPolicy policy);

    // A decoded source frame ('x420' or 'BGRA') of the source size to the model picture.
    Outcome<media::PixelBuffer> prepare(const media::PixelBuffer& frame);
    // A model mask ('L00f' or 'L00h') of the model size to a mask on the coded source grid.
    Outcome<media::PixelBuffer> restore(const media::PixelBuffer& mask);

    const foundation::Rect& sourceBounds() const { return sourceBounds_; }
    const foundation::Rect& uprightBounds() const { return uprightBounds_; }
    const foundation::Rect& modelBounds() const { return modelBounds_; }
    const foundation::AffineTransform& placement() const { return placement_; }
    const foundation::AffineTransform& sourceToUpright() const { return sourceToUpright_; }
    const foundation::AffineTransform& uprightToSource() const { return uprightToSource_; }

  private:
    ModelImageProcessor() = default;

    std::shared_ptr<compute::ComputeDevice> device_;
    std::unique_ptr<media::PixelBuffer> input_;
    std::unique_ptr<media::PixelBuffer> output_;
    // The source frame in sRGB, at the source size, before it is placed.
    std::unique_ptr<media::PixelBuffer> converted_;
    foundation::Rect sourceBounds_;
    foundation::Rect uprightBounds_;
    foundation::Rect modelBounds_;
    foundation::AffineTransform placement_;
    foundation::AffineTransform sourceToUpright_;
    foundation::AffineTransform uprightToSource_;
};

}  // namespace kiv::cutout
