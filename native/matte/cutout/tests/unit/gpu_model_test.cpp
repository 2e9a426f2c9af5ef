// Verification of model bundles before they load, on the synthetic bundles.
#include <gtest/gtest.h>

#include "kiv/cutout/gpu_model.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;
using ml::testing::syntheticBundles;

TEST(GPUModel, RefusalsTable) {
    // With If added to the runner's table, the nested bundle gets past that operation and is
    // refused for Hardmax instead, which shows that allowing an outer operation doesn't excuse the
    // others.
    ml::OperationTable withIf = ml::cpuRunnerOperations();
    withIf.insert("If");
    struct Case {
        const char* bundle;
        std::optional<ml::OperationTable> operations;
        std::string message;
    };
    // An empty table entry leaves the operations hook unset, so those bundles are judged by the
    // default operations.
    const Case cases[] = {
        {"checks/const-only.mlmodelc", {}, "The model has no verified GPU operations."},
        {"checks/unassigned.mlmodelc", {}, "Core ML did not assign Einsum to GPU. CPU processing is disabled."},
        {"checks/nested.mlmodelc", {}, "Core ML did not assign If to GPU. CPU processing is disabled."},
        {"checks/nested.mlmodelc", withIf, "Core ML did not assign Hardmax to GPU. CPU processing is disabled."},
        {"checks/neural-network.mlmodelc", {}, "This model must use the verified ML Program format."},
        {"checks/pipeline.mlmodelc", {}, "This model must use the verified ML Program format."},
    };
    for (const auto& c : cases) {
        GPUModelHooks hooks;
        hooks.operations = c.operations;
        auto model = GPUModel::load(syntheticBundles() / c.bundle, hooks);
        ASSERT_FALSE(model) << c.bundle;
        // The error is a variant. A model that was read but refused must carry a GPUModelError,
        // whereas the damaged bundle further down yields a foundation::Error.
        ASSERT_TRUE(std::holds_alternative<GPUModelError>(model.error())) << c.bundle;
        EXPECT_EQ(describe(model.error()), c.message) << c.bundle;
    }
}

TEST(GPUModel, SystemAndDeviceChecksComeBeforeTheFileIsRead) {
    // A bundle that does not exist: the checks must not get as far as reading it.
    const fs::path absent = syntheticBundles() / "absent.mlmodelc";
    // The order shows in the message: if the bundle were opened first, the error would be about
    // the absent file, not about the system or the device.
    GPUModelHooks old;
    old.systemTooOld = true;
    auto model = GPUModel::load(absent, old);
    ASSERT_FALSE(model);
    EXPECT_EQ(describe(model.error()), "GPU model verification requires macOS 14.4 or newer.");

    GPUModelHooks noDevice;
    // A hook that returns a null device plays the part of a process without GPU access.
    noDevice.device = [] { return std::shared_ptr<compute::ComputeDevice>(); };
    model = GPUModel::load(absent, noDevice);
    ASSERT_FALSE(model);
    EXPECT_EQ(describe(model.error()), "Metal GPU access is unavailable to this helper process.");
}

TEST(GPUModel, DamagedBundleFailsWithTheReadersSentenceNamingIt) {
    auto model = GPUModel::load(syntheticBundles() / "checks/truncated.mlmodelc");
    ASSERT_FALSE(model);
    ASSERT_TRUE(std::holds_alternative<foundation::Error>(model.error()));
    // Looks only for the bundle's name, because the rest of the sentence belongs to the reader and
    // may change without breaking this test.
    EXPECT_NE(describe(model.error()).find("truncated.mlmodelc"), std::string::npos) << describe(model.error());
}

TEST(GPUModel, VerifiedModelsReportTheirDeviceAndOperationCount) {
    auto model = GPUModel::load(syntheticBundles() / "checks/ops350.mlmodelc");
    ASSERT_TRUE(model) << describe(model.error());
    // The map holds strings, so the operation count is reported as the text "350" beside the
    // device's name.
    EXPECT_EQ(model->computeDevices(), (std::map<std::string, std::string>{
                                           {"gpuOperations", "350"}, {"inference", "CPU compute device"}}));
    ASSERT_NE(model->model(), nullptr);

    // The main graph's operations and its local function's add up.
    GPUModelHooks hooks;
    // The hook takes its own copy of the runner's table, so "Twice" is added for this check alone.
    // The walk is called on the opened bundle directly and never goes through GPUModel::load,
    // which lets the test read the raw count: 5 for the graph and the function together.
    hooks.operations = ml::cpuRunnerOperations();
    hooks.operations->insert("Twice");
    auto walk = ml::ModelBundle::open(syntheticBundles() / "checks/functions.mlmodelc")->walk(*hooks.operations);
    EXPECT_EQ(walk.assignedOperations, 5);

    // These load without hooks, so each of them has to pass under the default operations, device
    // and system check.
    for (const char* bundle : {"models/rvm-1080.mlmodelc", "models/birefnet-lite.mlmodelc",
                               "models/ben2/encoder.mlmodelc", "models-half/ben2/decoder.mlmodelc"}) {
        auto loaded = GPUModel::load(syntheticBundles() / bundle);
        EXPECT_TRUE(loaded) << bundle << ": " << describe(loaded.error());
    }
}

}  // namespace
}  // namespace kiv::cutout
