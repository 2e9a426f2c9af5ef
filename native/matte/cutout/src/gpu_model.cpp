/*
 * Opens a model bundle and turns it into an inference session, stopping at the first check that
 * refuses it: system version, device, model structure, then operation assignment. Hooks can
 * replace the device lookup and the set of operations, with built-in choices where they are unset.
 * The result shares a const session and carries a small text map with the device name and
 * operation count.
 */
#include "kiv/cutout/gpu_model.hpp"

namespace kiv::cutout {

std::string describe(const GPUModelFailure& failure) {
    if (const auto* refusal = std::get_if<GPUModelError>(&failure)) return refusal->errorDescription();
    return std::get<foundation::Error>(failure).message;
}

foundation::Expected<GPUModel, GPUModelFailure> GPUModel::load(const std::filesystem::path& bundle,
                                                               const GPUModelHooks& hooks) {
    using Failure = GPUModelFailure;
    if (hooks.systemTooOld)
        return Failure(GPUModelError::invalid("GPU model verification requires macOS 14.4 or newer."));
    // The device is only looked for; the runner is not handed it.
    std::string deviceName;
    {
        // The device lives only inside this block; its name is copied out because the device map
        // needs it after the handle is gone.
        auto device = hooks.device ? hooks.device() : compute::ComputeDevice::systemDefault();
        if (!device) return Failure(GPUModelError::invalid("Metal GPU access is unavailable to this helper process."));
        deviceName = device->name();
    }

    // Reading the graph is loading the compute plan.
    auto plan = ml::ModelBundle::open(bundle);
    if (!plan) return Failure(plan.error());
    if (plan->structure() != ml::ModelStructure::mlProgram)
        return Failure(GPUModelError::invalid("This model must use the verified ML Program format."));
    auto walk = plan->walk(hooks.operations ? *hooks.operations : ml::cpuRunnerOperations());
    if (walk.unassignedOperation)
        return Failure(GPUModelError::invalid("Core ML did not assign " + *walk.unassignedOperation +
                                              " to GPU. CPU processing is disabled."));
    // Catches a model in which nothing was assigned, for example one without operations, since the
    // check above only fires when there is an unassigned operation to name.
    if (walk.assignedOperations < 1)
        return Failure(GPUModelError::invalid("The model has no verified GPU operations."));

    auto session = ml::InferenceSession::load(*plan);
    if (!session) return Failure(session.error());
    // Every operation runs on the one device, so its name is the whole list.
    std::map<std::string, std::string> devices{{"inference", deviceName},
                                               {"gpuOperations", std::to_string(walk.assignedOperations)}};
    return GPUModel(std::make_shared<const ml::InferenceSession>(std::move(*session)), std::move(devices));
}

}  // namespace kiv::cutout
