/*
 * Chains model programs so that they run as one: what a program outputs can feed the later ones by
 * feature name. Creation checks that each input is met by name, shape and element type before
 * anything runs. Prediction then walks the programs in order over a growing pool of named values,
 * and returns only the last program's outputs.
 */
#include "kiv/cutout/tensor_model_sequence.hpp"

namespace kiv::cutout {

namespace {

GPUModelFailure invalidSequence(std::string message) {
    return GPUModelFailure(GPUModelError::invalid(std::move(message)));
}

std::map<std::string, ml::FeatureDescription> byName(const std::vector<ml::FeatureDescription>& features) {
    std::map<std::string, ml::FeatureDescription> named;
    // If a name occurs twice, the later description wins.
    for (const auto& feature : features) named.insert_or_assign(feature.name, feature);
    return named;
}

}  // namespace

TensorOutcome<std::unique_ptr<TensorModelSequence>> TensorModelSequence::create(std::vector<Program> models) {
    if (models.empty()) return invalidSequence("A tensor model sequence requires at least one program.");
    for (const auto& model : models)
        if (!model) return invalidSequence("A tensor model sequence requires at least one program.");
    // The first program is held against its own inputs too, so an image input anywhere is refused.
    std::map<std::string, ml::FeatureDescription> available = byName(models.front()->inputs());
    for (const auto& model : models) {
        for (const auto& input : model->inputs()) {
            auto provided = available.find(input.name);
            const bool fits = provided != available.end() && !input.isImage() &&
                              !provided->second.isImage() && input.shape == provided->second.shape &&
                              input.elementType == provided->second.elementType;
            if (!fits)
                return invalidSequence("Tensor model programs disagree on the intermediate feature " +
                                       input.name + ".");
        }
        // Added after the program's own inputs are checked, so those cannot be met by its own
        // outputs. A repeated name replaces the earlier description, just as prediction replaces
        // the earlier value.
        for (const auto& output : model->outputs()) available.insert_or_assign(output.name, output);
    }
    std::unique_ptr<TensorModelSequence> sequence(new TensorModelSequence());
    sequence->inputDescriptions_ = byName(models.front()->inputs());
    sequence->outputDescriptions_ = byName(models.back()->outputs());
    // Moved last, because the descriptions above are read from the same vector.
    sequence->models_ = std::move(models);
    return sequence;
}

TensorOutcome<FeatureProvider> TensorModelSequence::prediction(const FeatureProvider& input,
                                                               const PredictionOptions& options) const {
    FeatureProvider collected;
    for (const auto& [name, value] : input) {
        // Null values are refused here and again for each output below, so a program is never
        // handed a null input.
        if (!value) return invalidSequence("The tensor model input is missing " + name + ".");
        collected.insert_or_assign(name, value);
    }
    FeatureProvider result;
    for (size_t index = 0; index < models_.size(); ++index) {
        const Program& model = models_[index];
        const bool last = index + 1 == models_.size();
        std::map<std::string, const ml::FeatureValue*> inputs;
        for (const auto& feature : model->inputs()) {
            auto value = collected.find(feature.name);
            if (value == collected.end())
                return invalidSequence("The tensor model input is missing " + feature.name + ".");
            // These raw pointers stay valid during predict because the pool shares ownership of
            // the values and changes only after the call returns.
            inputs.emplace(feature.name, value->second.get());
        }
        std::map<std::string, ml::FeatureValue*> bound;
        // Only the last program gets the caller's storage; otherwise an earlier program with an
        // output of the same name would write into it too.
        if (last && !ignoreOutputBackings_)
            for (const auto& [name, storage] : options.outputBackings) bound.emplace(name, storage.get());
        auto produced = model->predict(inputs, bound);
        if (!produced) return GPUModelFailure(produced.error());
        // Emptied for each program, so that intermediate outputs do not reach the caller.
        result.clear();
        for (const auto& feature : model->outputs()) {
            std::shared_ptr<ml::FeatureValue> value;
            if (auto backing = bound.find(feature.name); backing != bound.end()) {
                // The result shares the caller's own storage object here, not a copy of it.
                value = options.outputBackings.at(feature.name);
            } else if (auto fresh = produced->find(feature.name); fresh != produced->end()) {
                value = std::make_shared<ml::FeatureValue>(std::move(fresh->second));
            }
            if (!value) return invalidSequence("The tensor model did not return " + feature.name + ".");
            // With one program from a to b and another from b to c, the pool ends up holding a, b
            // and c, while the result holds c alone.
            collected.insert_or_assign(feature.name, value);
            result.insert_or_assign(feature.name, std::move(value));
        }
    }
    return result;
}

}  // namespace kiv::cutout
