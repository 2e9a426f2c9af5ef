/*
 * Builds a frame masker from a model's programs and passes frames on to a tensor processor.
 * Creation merges the programs' device reports into one map, then hands the programs, the source's
 * size and transform and the normalisation constants to the processor. Masking a frame is one call
 * to that processor. Failures of both steps are converted to the masker's failure type.
 */
#include "tensor_frame_masker.hpp"

#include <charconv>
#include <set>

namespace kiv::cutout {

namespace {

// A count as the models report it; anything but a decimal integer counts as 0.
int64_t operationCount(const std::map<std::string, std::string>& devices) {
    auto found = devices.find("gpuOperations");
    if (found == devices.end()) return 0;
    const std::string& text = found->second;
    int64_t count = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // Parsing stops at the first character that is not a digit, so the end check is what rejects
    // "12x" instead of counting it as 12.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return count;
}

}  // namespace

FrameMaskerFailure maskerFailure(const GPUModelFailure& failure) {
    if (const auto* refusal = std::get_if<GPUModelError>(&failure)) return *refusal;
    return video_core::CutoutError::from(std::get<foundation::Error>(failure));
}

MaskerResult<std::shared_ptr<TensorFrameMasker>> TensorFrameMasker::create(
    const std::vector<GPUModel>& verified, TensorCutoutModel selection,
    const FrameMaskerFactoryContext& context, std::shared_ptr<compute::ComputeDevice> device) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<TensorFrameMasker> masker(new TensorFrameMasker());
    // A set names a device shared by several programs once, and in sorted order: reports of B, A,
    // B become "A, B".
    std::set<std::string> names;
    int64_t operations = 0;
    std::vector<TensorModelSequence::Program> programs;
    for (const GPUModel& model : verified) {
        if (auto name = model.computeDevices().find("inference"); name != model.computeDevices().end())
            names.insert(name->second);
        operations += operationCount(model.computeDevices());
        programs.push_back(model.model());
    }
    std::string inference;
    for (const std::string& name : names) inference += (inference.empty() ? "" : ", ") + name;
    masker->computeDevices_ = {{"inference", inference}, {"gpuOperations", std::to_string(operations)}};

    // One flag picks both the output feature's name and the processor's last argument, so the two
    // stay in step: ben2 reads "alpha", any other selection "logits".
    const bool logits = selection != TensorCutoutModel::ben2;
    auto tensors = ModelTensorProcessor::create(std::move(device), std::move(programs), "image",
                                                logits ? "logits" : "alpha", int32_t(context.sourceWidth),
                                                int32_t(context.sourceHeight), context.sourceTransform,
                                                kImageNetMean, kImageNetDeviation, logits);
    if (!tensors) return maskerFailure(tensors.error());
    // mask() uses this pointer without a check, so a masker may be returned only once it is set.
    masker->tensors_ = std::move(*tensors);
    return masker;
}

MaskerResult<FrameMask> TensorFrameMasker::mask(const media::PixelBuffer& frame) {
    auto mask = tensors_->mask(frame);
    if (!mask) return maskerFailure(mask.error());
    return std::move(*mask);
}

}  // namespace kiv::cutout
