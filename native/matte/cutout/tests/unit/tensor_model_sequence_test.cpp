// Chains of model programs run as one model, on the synthetic bundles.
#include <gtest/gtest.h>

#include "kiv/cutout/tensor_model_sequence.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::cutout {
namespace {
using ml::testing::syntheticBundles;
using Programs = std::vector<TensorModelSequence::Program>;

// Gives the loaded model without its GPUModel wrapper. A failed load is recorded with its reason
// and yields null, so the test goes on to its next check.
TensorModelSequence::Program program(const std::string& bundle) {
    auto model = GPUModel::load(syntheticBundles() / bundle);
    EXPECT_TRUE(model) << bundle << ": " << (model ? "" : describe(model.error()));
    return model ? model->model() : nullptr;
}

// The order of the names is the order of the chain, and the suffix is added here. A bundle that
// fails to load still takes its place, as a null entry.
Programs programs(std::initializer_list<const char*> bundles) {
    Programs loaded;
    for (const char* bundle : bundles) loaded.push_back(program(std::string(bundle) + ".mlmodelc"));
    return loaded;
}

// Success gives an empty string, so comparing the result with a refusal text also fails when the
// sequence was wrongly accepted.
template <class T>
std::string sequenceFailure(const TensorOutcome<T>& outcome) {
    return outcome ? "" : describe(outcome.error());
}

// An image [1, 3, 4, 6] whose element i holds i / 10.
std::shared_ptr<ml::FeatureValue> image() {
    ml::Tensor tensor = ml::Tensor::zeros({1, 3, 4, 6}, ml::ElementType::float32);
    // There are 72 elements, and the first 24 are the first of the three 4 x 6 planes. An output
    // made from that plane alone can therefore be checked as a function of i below 24.
    for (size_t i = 0; i < tensor.float32.size(); ++i) tensor.float32[i] = float(i) / 10.0f;
    return std::make_shared<ml::FeatureValue>(std::move(tensor));
}

// The reference points into the value, so whoever calls this must keep the value alive. std::get
// throws if the feature holds a picture instead of a tensor.
const std::vector<float>& floats(const std::shared_ptr<ml::FeatureValue>& value) {
    return std::get<ml::Tensor>(*value).float32;
}

TEST(TensorModelSequence, EncoderThenDecoderRunsIntoTheBoundOutput) {
    auto sequence = TensorModelSequence::create(programs({"models/ben2/encoder", "models/ben2/decoder"}));
    ASSERT_TRUE(sequence) << sequenceFailure(sequence);
    // What the decoder takes from the encoder is settled inside the chain, so the caller is asked
    // for the image alone.
    EXPECT_EQ((*sequence)->inputDescriptions().size(), 1u);
    EXPECT_TRUE((*sequence)->inputDescriptions().contains("image"));
    EXPECT_TRUE((*sequence)->outputDescriptions().contains("alpha"));

    // The binding names an output only the decoder has, so it must not reach the encoder.
    auto alpha =
        std::make_shared<ml::FeatureValue>(ml::Tensor::zeros({1, 1, 4, 6}, ml::ElementType::float32));
    auto result = (*sequence)->prediction({{"image", image()}}, PredictionOptions{{{"alpha", alpha}}});
    ASSERT_TRUE(result) << sequenceFailure(result);
    ASSERT_TRUE(result->contains("alpha"));
    // Compares pointers, not contents: the result must hold the very object that was bound, with
    // the prediction written into it.
    EXPECT_EQ(result->at("alpha"), alpha);
    // The chain doubles the first plane, so element 7, which went in as 0.7, comes out as 1.4.
    for (size_t i = 0; i < 24; ++i) EXPECT_NEAR(floats(alpha)[i], 2 * float(i) / 10.0f, 1e-5) << i;
}

TEST(TensorModelSequence, ProgramsThatDisagreeAreRefused) {
    struct Case {
        Programs programs;
        std::string failure;
    };
    const std::string prefix = "Tensor model programs disagree on the intermediate feature ";
    Case cases[] = {
        {programs({"models/ben2/encoder", "tensors/decoder-unknown-input"}), prefix + "hidden."},
        {programs({"models/ben2/encoder", "tensors/decoder-other-shape"}), prefix + "features."},
        {programs({"models/ben2/encoder", "tensors/decoder-other-type"}), prefix + "features."},
        // Image inputs are refused, the first program's own included.
        {programs({"models/rvm-1080"}), prefix + "src."},
        {{}, "A tensor model sequence requires at least one program."},
    };
    // The loop variable is not const because the programs are moved out of each case. The refusals
    // come from create, before a prediction is tried.
    for (Case& c : cases)
        EXPECT_EQ(sequenceFailure(TensorModelSequence::create(std::move(c.programs))), c.failure);
}

TEST(TensorModelSequence, LaterProgramsReplaceAFeatureOfTheSameName) {
    // The first program writes features = image + 1, the second features = 3 x image; the reader's
    // alpha is the red plane of the features it sees.
    auto sequence = TensorModelSequence::create(
        programs({"tensors/chain-first", "tensors/chain-second", "tensors/chain-reader"}));
    ASSERT_TRUE(sequence) << sequenceFailure(sequence);
    auto result = (*sequence)->prediction({{"image", image()}}, {});
    ASSERT_TRUE(result) << sequenceFailure(result);
    // Element 0 shows which features the reader saw: 3 x 0 is 0, while the first program's image +
    // 1 would give 1.
    for (size_t i = 0; i < 24; ++i)
        EXPECT_NEAR(floats(result->at("alpha"))[i], 3 * float(i) / 10.0f, 1e-5) << i;

    // With no reader behind it, the replaced feature is itself an output of the sequence.
    auto pair = TensorModelSequence::create(programs({"tensors/chain-first", "tensors/chain-second"}));
    ASSERT_TRUE(pair) << sequenceFailure(pair);
    auto features = (*pair)->prediction({{"image", image()}}, {});
    ASSERT_TRUE(features) << sequenceFailure(features);
    EXPECT_NEAR(floats(features->at("features"))[5], 1.5f, 1e-5);
}

TEST(TensorModelSequence, OneProgramIsAPlainPrediction) {
    // Kept in a variable so that the same model can also be run directly, giving the reference for
    // the sequence's answer.
    auto only = program("models/birefnet-lite.mlmodelc");
    auto sequence = TensorModelSequence::create({only});
    ASSERT_TRUE(sequence) << sequenceFailure(sequence);
    ml::Tensor picture = ml::Tensor::zeros({1, 3, 5, 3}, ml::ElementType::float32);
    // The values cycle through -3 to 3, so negative inputs are covered too.
    for (size_t i = 0; i < picture.float32.size(); ++i) picture.float32[i] = float(i % 7) - 3.0f;
    auto direct = only->predict(std::map<std::string, ml::FeatureValue>{{"image", picture}});
    ASSERT_TRUE(direct) << direct.error().message;

    auto logits =
        std::make_shared<ml::FeatureValue>(ml::Tensor::zeros({1, 1, 5, 3}, ml::ElementType::float32));
    auto result = (*sequence)->prediction({{"image", std::make_shared<ml::FeatureValue>(picture)}},
                                          PredictionOptions{{{"logits", logits}}});
    ASSERT_TRUE(result) << sequenceFailure(result);
    EXPECT_EQ(result->at("logits"), logits);
    // Exact equality is intended: both runs put the same picture through the same model, so
    // wrapping it may not change a single value.
    EXPECT_EQ(floats(logits), std::get<ml::Tensor>(direct->at("logits")).float32);

    // An absent feature and one present with a null pointer are refused with the same message.
    EXPECT_EQ(sequenceFailure((*sequence)->prediction({}, {})), "The tensor model input is missing image.");
    EXPECT_EQ(sequenceFailure((*sequence)->prediction({{"image", nullptr}}, {})),
              "The tensor model input is missing image.");
}

}  // namespace
}  // namespace kiv::cutout
