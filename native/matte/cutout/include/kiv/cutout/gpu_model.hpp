#pragma once
// The one way a masker obtains a model: the bundle's compute plan is verified operation by
// operation before the model is loaded, so a model that would run anything but constants off the
// compute device is refused before the first frame.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv/compute/device.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/ml/inference_session.hpp"
#include "kiv/ml/model_bundle.hpp"

namespace kiv::cutout {

// The error of model verification, tensor processing and masker selection. Its one case, invalid,
// carries the text that is also its description.
class GPUModelError {
  public:
    static GPUModelError invalid(std::string message) { return GPUModelError(std::move(message)); }
    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return message_; }
    bool operator==(const GPUModelError&) const = default;

  private:
    explicit GPUModelError(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

// A refusal of verification, or the platform's own failure to read or load the bundle.
using GPUModelFailure = std::variant<GPUModelError, foundation::Error>;
std::string describe(const GPUModelFailure& failure);

// Test hooks for the checks that cannot fail on this machine by themselves, and the device's table.
struct GPUModelHooks {
    bool systemTooOld = false;
    // The system default device; nothing when it gives none.
    std::function<std::shared_ptr<compute::ComputeDevice>()> device;
    // The operations the device runs; the CPU runner's by default.
    std::optional<ml::OperationTable> operations;
};

class GPUModel {
  public:
    // Verifies and loads the bundle at `bundle` (a folder "<name>.mlmodelc").
    static foundation::Expected<GPUModel, GPUModelFailure> load(const std::filesystem::path& bundle,
                                                                 const GPUModelHooks& hooks = {});

    const std::shared_ptr<const ml::InferenceSession>& model() const { return model_; }
    // "inference": the device names, sorted and joined with ", "; "gpuOperations": the count of
    // verified operations.
    const std::map<std::string, std::string>& computeDevices() const { return computeDevices_; }

  private:
    GPUModel(std::shared_ptr<const ml::InferenceSession> model, std::map<std::string, std::string> devices)
        : model_(std::move(model)), computeDevices_(std::move(devices)) {}
    std::shared_ptr<const ml::InferenceSession> model_;
    std::map<std::string, std::string> computeDevices_;
};

}  // namespace kiv::cutout
