#pragma once
// A frame masker over one tensor model: its verified programs run by a tensor processor set up with
// the model's feature names and normalisation.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/cutout/cutout_frame_masker_factory.hpp"
#include "kiv/cutout/model_tensor_processor.hpp"

namespace kiv::cutout {

class TensorFrameMasker final : public FrameMasker {
  public:
    // `verified`: the model's programs in artifact order.
    static MaskerResult<std::shared_ptr<TensorFrameMasker>> create(
        const std::vector<GPUModel>& verified, TensorCutoutModel selection,
        const FrameMaskerFactoryContext& context, std::shared_ptr<compute::ComputeDevice> device);

    const std::map<std::string, std::string>& computeDevices() const override { return computeDevices_; }
    MaskerResult<FrameMask> mask(const media::PixelBuffer& frame) override;

  private:
    TensorFrameMasker() = default;
    std::map<std::string, std::string> computeDevices_;
    std::unique_ptr<ModelTensorProcessor> tensors_;
};

// A tensor-processing failure as a masker's: refusals stay model errors, the platform's own
// failures keep their sentence.
FrameMaskerFailure maskerFailure(const GPUModelFailure& failure);

}  // namespace kiv::cutout
