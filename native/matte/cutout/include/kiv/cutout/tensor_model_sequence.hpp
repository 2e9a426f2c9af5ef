#pragma once
// A chain of model programs run as one model (an encoder and its decoder, say): each program is
// fed the features that the caller's input and the programs before it provide, by name.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kiv/cutout/metal_tensor.hpp"

namespace kiv::cutout {

// Features by name. A feature is shared, so the caller's storage can be handed in, or bound as an
// output, and be recognised in a result by identity.
using FeatureProvider = std::map<std::string, std::shared_ptr<ml::FeatureValue>>;

struct PredictionOptions {
    // Outputs written into the caller's storage instead of storage of the runner's own.
    FeatureProvider outputBackings;
};

class TensorModelSequence {
  public:
    using Program = std::shared_ptr<const ml::InferenceSession>;

    // Every input of every program must be a multi-array that the caller's input (the first
    // program's inputs) or an earlier program's outputs provide with the same shape and element
    // type.
    static TensorOutcome<std::unique_ptr<TensorModelSequence>> create(std::vector<Program> models);

    const std::map<std::string, ml::FeatureDescription>& inputDescriptions() const {
        return inputDescriptions_;
    }
    const std::map<std::string, ml::FeatureDescription>& outputDescriptions() const {
        return outputDescriptions_;
    }

    // Runs the programs in order and returns the last one's outputs. The options apply to the last
    // program only; the earlier ones run with the defaults. An output several programs produce is
    // seen by later programs, and by the caller, as the latest program's value.
    TensorOutcome<FeatureProvider> prediction(const FeatureProvider& input,
                                              const PredictionOptions& options) const;

    // Lets a test stand in for a runner that ignores the output backings and returns storage of its
    // own.
    void ignoreOutputBackingsForTesting() { ignoreOutputBackings_ = true; }

  private:
    TensorModelSequence() = default;
    std::map<std::string, ml::FeatureDescription> inputDescriptions_;
    std::map<std::string, ml::FeatureDescription> outputDescriptions_;
    std::vector<Program> models_;
    bool ignoreOutputBackings_ = false;
};

}  // namespace kiv::cutout
