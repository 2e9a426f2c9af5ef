#pragma once
// The masker factory of the general cut-out program: the platform subject lifting for "auto" and
// "vision", or one of the tensor models, found in the models folder, verified and wrapped in a
// tensor masker.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/cutout/frame_masker.hpp"
#include "kiv/cutout/gpu_model.hpp"

namespace kiv::cutout {

enum class TensorCutoutModel : uint8_t { ben2, birefnetLite, birefnetFull };

// "ben2", "birefnet-lite", "birefnet-full".
std::string_view modelId(TensorCutoutModel model);
std::optional<TensorCutoutModel> tensorCutoutModel(std::string_view id);
// The model's bundles inside the models folder, in running order.
std::vector<std::string> artifacts(TensorCutoutModel model);

// The normalisation every tensor model takes its sRGB values in 0 ... 1 with.
inline constexpr std::array<float, 3> kImageNetMean{0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> kImageNetDeviation{0.229f, 0.224f, 0.225f};

class CutoutFrameMaskerFactory final : public FrameMaskerFactory {
  public:
    // What the factory uses besides the context; tests put in their own.
    struct Seams {
        // Builds the platform masker for "auto" and "vision".
        std::shared_ptr<FrameMaskerFactory> platform = std::make_shared<VisionFrameMaskerFactory>();
        // The models folder when the context names none.
        std::function<video_core::CutoutResult<std::filesystem::path>()> defaultModelsDirectory;
        // Verifies and loads one bundle.
        std::function<foundation::Expected<GPUModel, GPUModelFailure>(const std::filesystem::path&)> load;
        std::shared_ptr<compute::ComputeDevice> device = compute::ComputeDevice::systemDefault();
    };

    CutoutFrameMaskerFactory();
    explicit CutoutFrameMaskerFactory(Seams seams);

    MaskerResult<std::shared_ptr<FrameMasker>> make(const FrameMaskerFactoryContext& context) override;

  private:
    Seams seams_;
};

}  // namespace kiv::cutout
