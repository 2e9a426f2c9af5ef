// Bundles written at test time by tests/tools/write_bundles.py: features, the verification walk and
// inference on the CPU runner.
#include <gtest/gtest.h>

#include <filesystem>

#include "kiv/ml/inference_session.hpp"
#include "kiv/ml/model_bundle.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::ml {
namespace {

namespace fs = std::filesystem;

const fs::path& bundles() {
    return testing::syntheticBundles();
}

// Throws on failure, which GoogleTest reports as a failed test, so callers can use the bundle
// without checking it. Tests that expect a failure call ModelBundle::open themselves.
ModelBundle open(const fs::path& relative) {
    auto bundle = ModelBundle::open(bundles() / relative);
    if (!bundle) throw std::runtime_error(bundle.error().message);
    return std::move(*bundle);
}

// Checks that picture features carry a pixel format while tensors carry none, and that element
// types and shapes are reported.
TEST(ModelBundle, FeaturesComeFromTheGraphAndItsImageMarks) {
    auto rvm = open("models/rvm-portrait-1080.mlmodelc");
    EXPECT_EQ(rvm.structure(), ModelStructure::mlProgram);
    // The picture "src" and the four recurrent states.
    ASSERT_EQ(rvm.inputs().size(), 5u);
    const auto* src = rvm.input("src");
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->imageFormat, media::PixelFormat::bgra);
    // The order is batch, channels, height, width, so this portrait picture is 18 wide and 32
    // high.
    EXPECT_EQ(src->shape, (std::vector<int64_t>{1, 3, 32, 18}));
    const auto* r1i = rvm.input("r1i");
    ASSERT_NE(r1i, nullptr);
    EXPECT_FALSE(r1i->isImage());
    EXPECT_EQ(r1i->elementType, ElementType::float16);
    const auto* pha = rvm.output("pha");
    ASSERT_NE(pha, nullptr);
    EXPECT_EQ(pha->imageFormat, media::PixelFormat::l00h);
    EXPECT_EQ(pha->elementType, ElementType::float16);
    for (const char* name : {"r1o", "r2o", "r3o", "r4o"}) {
        ASSERT_NE(rvm.output(name), nullptr) << name;
        // Turns "r1o" into "r1i". Equal shapes are what allow a state from one frame to be fed
        // into the next.
        std::string in = name;
        in.back() = 'i';
        EXPECT_EQ(rvm.output(name)->shape, rvm.input(in)->shape) << name;
    }

    auto birefnet = open("models/birefnet-full.mlmodelc");
    const auto* logits = birefnet.output("logits");
    ASSERT_NE(logits, nullptr);
    EXPECT_EQ(logits->elementType, ElementType::float32);
    EXPECT_FALSE(logits->isImage());
    auto decoder = open("models-half/ben2/decoder.mlmodelc");
    EXPECT_EQ(decoder.inputs().size(), 2u);
    EXPECT_EQ(decoder.output("alpha")->elementType, ElementType::float16);

    // Weights listed among the inputs are left out of the features.
    auto weighted = open("checks/initialiser-input.mlmodelc");
    ASSERT_EQ(weighted.inputs().size(), 1u);
    EXPECT_EQ(weighted.inputs()[0].name, "x");

    EXPECT_EQ(open("checks/neural-network.mlmodelc").structure(), ModelStructure::neuralNetwork);
    EXPECT_EQ(open("checks/pipeline.mlmodelc").structure(), ModelStructure::pipeline);
}

// One bundle is damaged and the other does not exist. The message only has to contain the folder's
// own name, so its wording can change freely.
TEST(ModelBundle, UnreadableBundlesFailWithASentenceNamingThem) {
    for (const char* name : {"checks/truncated.mlmodelc", "checks/absent.mlmodelc"}) {
        auto bundle = ModelBundle::open(bundles() / name);
        ASSERT_FALSE(bundle) << name;
        EXPECT_NE(bundle.error().message.find(fs::path(name).filename().string()), std::string::npos)
            << bundle.error().message;
    }
}

// The walk counts operations found in the table and ends at the first one that is not, whose name
// it reports.
TEST(ModelBundle, WalkCountsEveryGraphAndStopsAtTheFirstUnassignedOperation) {
    OperationTable table = cpuRunnerOperations();
    struct Case {
        const char* bundle;
        OperationTable extra;
        int64_t assigned;
        // None when the walk reached the end without meeting an operation outside the table.
        std::optional<std::string> unassigned;
    };
    // The count leaves out the refused operation: with "If" accepted, three operations are
    // assigned before "Hardmax" stops the walk. Constants do not count, so the first bundle gives
    // 0.
    const Case cases[] = {
        {"checks/const-only.mlmodelc", {}, 0, std::nullopt},
        {"checks/unassigned.mlmodelc", {}, 1, "Einsum"},
        // The runner has no control flow: the condition itself is refused...
        {"checks/nested.mlmodelc", {}, 1, "If"},
        // ...and where a table accepts it, the branches are walked right after it.
        {"checks/nested.mlmodelc", {"If"}, 3, "Hardmax"},
        // Main graph: Add, Twice, Relu; the local function: Relu, Sigmoid.
        {"checks/functions.mlmodelc", {"Twice"}, 5, std::nullopt},
        {"checks/ops350.mlmodelc", {}, 350, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that an operation added for one does not become accepted
        // in the next.
        OperationTable withExtra = table;
        withExtra.insert(c.extra.begin(), c.extra.end());
        auto walk = open(c.bundle).walk(withExtra);
        EXPECT_EQ(walk.assignedOperations, c.assigned) << c.bundle;
        EXPECT_EQ(walk.unassignedOperation, c.unassigned) << c.bundle;
    }
}

}  // namespace
}  // namespace kiv::ml
