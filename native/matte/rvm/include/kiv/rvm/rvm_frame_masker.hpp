#pragma once
// The people-matting masker of KIVRVM: a recurrent matting network that sees each frame
// letterboxed into its fixed input picture together with the state it returned for the frame
// before, and answers with a half-float alpha picture that is taken back onto the source grid.
// The factory picks one of four bundles by the source's upright orientation and size.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/cutout/gpu_model.hpp"
#include "kiv/cutout/model_image_processor.hpp"
#include "kiv/ml/inference_session.hpp"

namespace kiv::rvm {

using cutout::FrameMaskerFactoryContext;
using cutout::MaskerResult;

inline constexpr const char* kOnlyRVM = "KIVRVM only supports the RVM people-matting model.";

// "rvm-portrait" for an upright picture taller than wide, else "rvm"; "-1080.mlmodelc" up to
// 1920 x 1080 in either orientation, else "-4k.mlmodelc".
std::string bundleName(const FrameMaskerFactoryContext& context);

class RVMFrameMasker final : public cutout::FrameMasker {
  public:
    // The model must take a "src" picture and the half-float recurrent inputs "r1i" to "r4i".
    static MaskerResult<std::shared_ptr<RVMFrameMasker>> create(
        const cutout::GPUModel& verified, const FrameMaskerFactoryContext& context,
        std::shared_ptr<compute::ComputeDevice> device = compute::ComputeDevice::systemDefault());

    const std::map<std::string, std::string>& computeDevices() const override { return computeDevices_; }
    // Consecutive calls are consecutive frames; the state moves on only after a whole frame succeeded.
    MaskerResult<cutout::FrameMask> mask(const media::PixelBuffer& frame) override;

    // The recurrent inputs of the next frame, by feature name.
    const std::map<std::string, ml::FeatureValue>& state() const { return state_; }

  private:
    RVMFrameMasker() = default;
    std::map<std::string, std::string> computeDevices_;
    std::shared_ptr<const ml::InferenceSession> model_;
    std::unique_ptr<cutout::ModelImageProcessor> images_;
    std::map<std::string, ml::FeatureValue> state_;
};

class RVMFrameMaskerFactory final : public cutout::FrameMaskerFactory {
  public:
    MaskerResult<std::shared_ptr<cutout::FrameMasker>> make(
        const FrameMaskerFactoryContext& context) override;
};

}  // namespace kiv::rvm
