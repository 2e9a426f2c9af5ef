/*
 * Builds the frame masker that a model name asks for. make passes "auto" and "vision" to the
 * platform factory; other names are looked up among the tensor models, whose bundles are located,
 * loaded in order and handed to TensorFrameMasker. The seams let a caller replace the folder
 * lookup and the loader, and the constructor fills in whichever of these two is left empty.
 */
#include "kiv/cutout/cutout_frame_masker_factory.hpp"

#include <system_error>

#include "kiv/cutout/models_directory.hpp"
#include "tensor_frame_masker.hpp"

namespace kiv::cutout {
namespace fs = std::filesystem;

namespace {

// Lookup by name walks this table, so a model left out of it cannot be selected even if modelId
// and artifacts know it.
constexpr TensorCutoutModel kTensorModels[] = {TensorCutoutModel::ben2, TensorCutoutModel::birefnetLite,
                                               TensorCutoutModel::birefnetFull};

FrameMaskerFailure invalid(std::string message) {
    return FrameMaskerFailure(GPUModelError::invalid(std::move(message)));
}

}  // namespace

std::string_view modelId(TensorCutoutModel model) {
    switch (model) {
        case TensorCutoutModel::ben2:
            return "ben2";
        case TensorCutoutModel::birefnetLite:
            return "birefnet-lite";
        case TensorCutoutModel::birefnetFull:
            return "birefnet-full";
    }
    return "";
}

// The inverse of modelId, by exact match: "ben2" is found, "BEN2" gives nullopt.
std::optional<TensorCutoutModel> tensorCutoutModel(std::string_view id) {
    for (TensorCutoutModel model : kTensorModels)
        if (modelId(model) == id) return model;
    return std::nullopt;
}

// Paths are relative to the models folder. Their order is kept through loading, so for ben2 the
// masker receives the encoder first and the decoder second.
std::vector<std::string> artifacts(TensorCutoutModel model) {
    switch (model) {
        case TensorCutoutModel::ben2:
            return {"ben2/encoder.mlmodelc", "ben2/decoder.mlmodelc"};
        case TensorCutoutModel::birefnetLite:
            return {"birefnet-lite.mlmodelc"};
        case TensorCutoutModel::birefnetFull:
            return {"birefnet-full.mlmodelc"};
    }
    return {};
}

CutoutFrameMaskerFactory::CutoutFrameMaskerFactory() : CutoutFrameMaskerFactory(Seams{}) {}

CutoutFrameMaskerFactory::CutoutFrameMaskerFactory(Seams seams) : seams_(std::move(seams)) {
    // Defaults are set once here, so make can call both functions without checking them.
    if (!seams_.defaultModelsDirectory)
        seams_.defaultModelsDirectory = [] { return cutout::defaultModelsDirectory(); };
    if (!seams_.load) seams_.load = [](const fs::path& bundle) { return GPUModel::load(bundle); };
}

MaskerResult<std::shared_ptr<FrameMasker>> CutoutFrameMaskerFactory::make(
    const FrameMaskerFactoryContext& context) {
    // Must come before the table lookup, which knows neither name and would refuse them.
    if (context.model == "auto" || context.model == "vision") return seams_.platform->make(context);
    const auto selection = tensorCutoutModel(context.model);
    if (!selection) return invalid("KIVCutout does not include the " + context.model + " masker.");

    fs::path folder;
    // A given folder is used as it stands; the default is not looked up then, so its failure
    // cannot stop the request.
    if (context.modelDirectory) {
        folder = *context.modelDirectory;
    } else {
        auto fallback = seams_.defaultModelsDirectory();
        if (!fallback) return FrameMaskerFailure(fallback.error());
        folder = std::move(*fallback);
    }
    // Every bundle is looked for before the first (slow) verification starts.
    const std::vector<std::string> paths = artifacts(*selection);
    for (const std::string& path : paths) {
        std::error_code error;
        // The error code keeps exists from throwing; a path that cannot be examined counts as
        // missing.
        if (!fs::exists(folder / path, error)) {
            return invalid("The " + context.model + " GPU model is missing: " + path +
                           ". Install the model before processing.");
        }
    }
    // The first bundle that fails to load ends the call, so the masker is only created from a full
    // set.
    std::vector<GPUModel> verified;
    for (const std::string& path : paths) {
        auto model = seams_.load(folder / path);
        if (!model) return maskerFailure(model.error());
        verified.push_back(std::move(*model));
    }
    auto masker = TensorFrameMasker::create(verified, *selection, context, seams_.device);
    if (!masker) return masker.error();
    return std::shared_ptr<FrameMasker>(std::move(*masker));
}

}  // namespace kiv::cutout
