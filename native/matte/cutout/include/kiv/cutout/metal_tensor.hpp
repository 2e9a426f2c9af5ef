#pragma once
// A model tensor held in device storage: planar NCHW with batch 1, 16- or 32-bit floats. Element
// (c, y, x) sits at c x H x W + y x W + x. Its multi-array is what the model runner reads as an
// input, or writes into when it is bound as an output, so no copy stands between the compute
// device's kernels and the model.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/gpu_model.hpp"
#include "kiv/ml/inference_session.hpp"

namespace kiv::cutout {

template <class T>
using TensorOutcome = foundation::Expected<T, GPUModelFailure>;

// The largest side a tensor may have.
inline constexpr int64_t kMaximumTensorSide = 8192;

class MetalTensor {
  public:
    // A tensor of the feature's shape, which must be [1, channels, H, W] with 1 <= H, W <= 8192,
    // and element type (16- or 32-bit floats).
    static TensorOutcome<std::unique_ptr<MetalTensor>> create(compute::ComputeDevice& device,
                                                              const ml::FeatureDescription& constraint,
                                                              int64_t channels);

    // The multi-array over the tensor's storage; shared with whoever runs the model on it.
    const std::shared_ptr<ml::FeatureValue>& array() const { return array_; }
    int64_t channels() const { return channels_; }
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    bool isHalf() const { return isHalf_; }
    size_t byteCount() const { return size_t(channels_ * width_ * height_) * (isHalf_ ? 2 : 4); }

    // The first element; the storage stays where it is while the runner writes into it.
    void* contents() const;

  private:
    MetalTensor() = default;
    std::shared_ptr<ml::FeatureValue> array_;
    int64_t channels_ = 0, width_ = 0, height_ = 0;
    bool isHalf_ = false;
};

}  // namespace kiv::cutout
