/*
 * Mattes a clip frame by frame with a network that feeds on its own previous answer. The factory
 * checks the model name, picks a bundle by the source's shape, loads it and passes it to create,
 * which checks the inputs, sets up the conversion between source grid and network picture and
 * starts the state at zero. Each call to mask then prepares the picture, predicts, checks the
 * outputs, restores the alpha and stores the new state last. Failures travel back as return
 * values, and each step returns at the first one.
 */
#include "kiv/rvm/rvm_frame_masker.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "kiv/cutout/models_directory.hpp"

namespace kiv::rvm {

namespace fs = std::filesystem;
using cutout::FrameMaskerFailure;
using cutout::GPUModelError;

namespace {

constexpr int kRecurrentStates = 4;

// A state leaves the network as "r2o" and enters it again as "r2i"; this pair of helpers makes
// that renaming. Numbering starts at 1, so loops over the states run from 1 to kRecurrentStates
// inclusive.
std::string recurrentInput(int n) {
    return "r" + std::to_string(n) + "i";
}
std::string recurrentOutput(int n) {
    return "r" + std::to_string(n) + "o";
}

// The result points into the given vector and is valid only as long as that vector is; null means
// that no feature has the name.
const ml::FeatureDescription* feature(const std::vector<ml::FeatureDescription>& features,
                                      const std::string& name) {
    auto found = std::find_if(features.begin(), features.end(),
                              [&](const ml::FeatureDescription& f) { return f.name == name; });
    return found == features.end() ? nullptr : &*found;
}

FrameMaskerFailure invalid(std::string message) {
    return GPUModelError::invalid(std::move(message));
}

FrameMaskerFailure platformFailure(const foundation::Error& error) {
    return video_core::CutoutError::from(error);
}

}  // namespace

std::string bundleName(const FrameMaskerFactoryContext& context) {
    // Orientation is judged on the upright display size, and a square picture counts as "rvm". The
    // size class uses the stored size with its sides sorted, so rotation doesn't affect it: 1920 x
    // 1200 passes the long side but not the short one and gets "-4k".
    const std::string base = context.displayWidth < context.displayHeight ? "rvm-portrait" : "rvm";
    const int64_t larger = std::max(context.sourceWidth, context.sourceHeight);
    const int64_t smaller = std::min(context.sourceWidth, context.sourceHeight);
    return base + (larger <= 1920 && smaller <= 1080 ? "-1080.mlmodelc" : "-4k.mlmodelc");
}

MaskerResult<std::shared_ptr<RVMFrameMasker>> RVMFrameMasker::create(
    const cutout::GPUModel& verified, const FrameMaskerFactoryContext& context,
    std::shared_ptr<compute::ComputeDevice> device) {
    // The private constructor is out of reach of std::make_shared. An early return below drops the
    // half-filled masker, so callers only get a complete one.
    std::shared_ptr<RVMFrameMasker> masker(new RVMFrameMasker());
    masker->computeDevices_ = verified.computeDevices();
    masker->model_ = verified.model();
    const auto& inputs = masker->model_->inputs();

    const ml::FeatureDescription* src = feature(inputs, "src");
    // The check for two dimensions protects the indexing from the end below, where size() - 2
    // would wrap around on a shorter shape.
    if (!src || !src->isImage() || src->shape.size() < 2)
        return invalid("RVM requires an RGB source-image input.");
    // Width is the last dimension and height the one before, whatever comes in front: [1, 3, 1080,
    // 1920] gives 1920 x 1080.
    const int64_t modelWidth = src->shape[src->shape.size() - 1];
    const int64_t modelHeight = src->shape[src->shape.size() - 2];
    auto images = cutout::ModelImageProcessor::create(
        std::move(device), int32_t(context.sourceWidth), int32_t(context.sourceHeight), int32_t(modelWidth),
        int32_t(modelHeight), context.sourceTransform, cutout::ModelImageSizingPolicy::letterbox);
    if (!images) return images.error();
    masker->images_ = std::move(*images);

    for (int n = 1; n <= kRecurrentStates; ++n) {
        const std::string name = recurrentInput(n);
        const ml::FeatureDescription* input = feature(inputs, name);
        if (!input || input->isImage() || input->elementType != ml::ElementType::float16)
            return invalid("RVM is missing its Float16 recurrent input " + name + ".");
        // Each state takes its own shape from the model. The keys are the model's input names, so
        // mask can pass the entries on as they are.
        masker->state_.emplace(name, ml::Tensor::zeros(input->shape, ml::ElementType::float16));
    }
    return masker;
}

MaskerResult<cutout::FrameMask> RVMFrameMasker::mask(const media::PixelBuffer& frame) {
    auto picture = images_->prepare(frame);
    if (!picture) return picture.error();
    const ml::FeatureValue source = *picture;

    // The map holds pointers, which spares a copy of the states for each frame; source and state_
    // must stay unchanged until predict returns.
    std::map<std::string, const ml::FeatureValue*> inputs{{"src", &source}};
    for (const auto& [name, value] : state_) inputs.emplace(name, &value);
    auto outputs = model_->predict(inputs);
    if (!outputs) return platformFailure(outputs.error());

    auto pha = outputs->find("pha");
    // A missing "pha", one that is a tensor and one in another pixel format all end in the same
    // failure.
    const auto* alpha = pha == outputs->end() ? nullptr : std::get_if<media::PixelBuffer>(&pha->second);
    if (!alpha || alpha->pixelFormat() != media::PixelFormat::l00h)
        return invalid("RVM did not produce its Float16 alpha image.");

    // Collected apart from state_, because a missing later output would otherwise leave states of
    // two different frames mixed.
    std::map<std::string, ml::FeatureValue> next;
    for (int n = 1; n <= kRecurrentStates; ++n) {
        auto found = outputs->find(recurrentOutput(n));
        if (found == outputs->end() || !std::holds_alternative<ml::Tensor>(found->second))
            return invalid("RVM did not return recurrent state " + std::to_string(n) + ".");
        // Moves only the recurrent entries out of outputs; alpha points at the "pha" entry, which
        // restore still needs.
        next.emplace(recurrentInput(n), std::move(found->second));
    }

    auto mask = images_->restore(*alpha);
    if (!mask) return mask.error();
    // Comes after restore because that can fail too, and a failed frame must not advance the
    // state.
    state_ = std::move(next);
    return std::move(*mask);
}

MaskerResult<std::shared_ptr<cutout::FrameMasker>> RVMFrameMaskerFactory::make(
    const FrameMaskerFactoryContext& context) {
    if (context.model != "rvm" && context.model != "auto") return invalid(kOnlyRVM);

    fs::path folder;
    if (context.modelDirectory) {
        folder = *context.modelDirectory;
    } else {
        auto fallback = cutout::defaultModelsDirectory();
        if (!fallback) return fallback.error();
        folder = std::move(*fallback);
    }
    const std::string name = bundleName(context);
    const fs::path bundle = folder / name;
    std::error_code error;
    // The overload with an error code doesn't throw; a path that can't be examined counts as
    // missing.
    if (!fs::exists(bundle, error))
        return invalid("The RVM GPU model is missing: " + name + ". Install the model before processing.");

    auto verified = cutout::GPUModel::load(bundle);
    if (!verified) {
        // A refusal of the model is passed on unchanged, while a platform error is first converted
        // to the cut-out program's own error type.
        if (const auto* refusal = std::get_if<GPUModelError>(&verified.error())) return *refusal;
        return platformFailure(std::get<foundation::Error>(verified.error()));
    }
    auto masker = RVMFrameMasker::create(*verified, context);
    if (!masker) return masker.error();
    return std::shared_ptr<cutout::FrameMasker>(std::move(*masker));
}

}  // namespace kiv::rvm
