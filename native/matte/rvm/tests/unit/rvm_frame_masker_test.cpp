/*
 * Runs the masker and its factory on synthetic bundles whose answers are known in advance. Small
 * helpers supply a source context, a loaded bundle, a masker and a picture of one colour, so the
 * expected alpha and state are plain numbers. The masker tests watch the state over successive
 * frames, both when they succeed and when they fail at different steps. The factory tests learn
 * which bundle was picked from the text of the failure, then load one for the accepted names.
 */
#include "kiv/rvm/rvm_frame_masker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::rvm {
namespace {

namespace fs = std::filesystem;
using cutout::GPUModel;
using foundation::AffineTransform;
using media::PixelBuffer;
using media::PixelFormat;

constexpr int32_t kWidth = 64, kHeight = 48;

// The defaults describe an upright 64 x 48 source with the synthetic models, so a test passes only
// what it varies.
FrameMaskerFactoryContext context(std::string model = "rvm", int64_t width = kWidth, int64_t height = kHeight,
                                  AffineTransform transform = {},
                                  std::optional<fs::path> folder = ml::testing::syntheticBundles() /
                                                                   "models") {
    return *FrameMaskerFactoryContext::make(std::move(model), width, height, transform, std::move(folder),
                                            "in.mov");
}

GPUModel verified(const fs::path& bundle) {
    auto model = GPUModel::load(bundle);
    EXPECT_TRUE(model.ok()) << (model.ok() ? "" : cutout::describe(model.error()));
    return std::move(*model);
}

// The variants share one file name and differ in their folder, which is named after what is wrong
// with the model.
fs::path checkBundle(const std::string& refusal) {
    return ml::testing::syntheticBundles() / "rvm-checks" / refusal / "rvm-1080.mlmodelc";
}

// A picture of one colour, red at `red`.
PixelBuffer uniform(uint8_t red) {
    PixelBuffer picture = *PixelBuffer::create(kWidth, kHeight, PixelFormat::bgra);
    auto view = *compute::PlaneView<compute::BGRA8>::of(picture);
    // Blue and green stay at 10 and 200, so an alpha taken from another channel than red would
    // miss the expected value clearly.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x) view.at(x, y) = compute::BGRA8{10, 200, red, 255};
    return picture;
}

// Every element of every recurrent input is `expected`.
void expectState(const RVMFrameMasker& masker, float expected) {
    // Without this count an empty map would pass, as the loop would have nothing to check; the
    // test for an empty tensor below has the same purpose.
    ASSERT_EQ(masker.state().size(), 4u);
    for (const auto& [name, value] : masker.state()) {
        const auto& tensor = std::get<ml::Tensor>(value);
        EXPECT_EQ(tensor.elementType, ml::ElementType::float16) << name;
        ASSERT_FALSE(tensor.float16.empty()) << name;
        // Halves represent 0, 1 and 2 exactly, so no tolerance is needed. The assertion stops at
        // the first wrong element instead of reporting each one.
        for (compute::Half half : tensor.float16) ASSERT_EQ(compute::widen(half), expected) << name;
    }
}

// A refused bundle is recorded as a failure and gives null, so callers assert the pointer before
// using it.
std::shared_ptr<RVMFrameMasker> masker(const fs::path& bundle) {
    auto made = RVMFrameMasker::create(verified(bundle), context());
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : cutout::describe(made.error()));
    return made.ok() ? *made : nullptr;
}

TEST(RVMFrameMasker, StateFlowsFromEachFrameToTheNext) {
    auto rvm = masker(ml::testing::syntheticBundles() / "models" / "rvm-1080.mlmodelc");
    ASSERT_TRUE(rvm);
    EXPECT_EQ(rvm->computeDevices().at("inference"), "CPU compute device");
    expectState(*rvm, 0);

    // The network returns each state plus one: ones after a frame that saw zeros, twos after one
    // that saw ones.
    auto first = rvm->mask(uniform(128));
    ASSERT_TRUE(first.ok()) << cutout::describe(first.error());
    expectState(*rvm, 1);
    // The alpha is the letterboxed picture's red, brought back onto the whole source grid.
    EXPECT_EQ(first->pixelFormat(), PixelFormat::l00f);
    EXPECT_EQ(first->width(), kWidth);
    EXPECT_EQ(first->height(), kHeight);
    auto alpha = *compute::PlaneView<float>::of(*first);
    // The centre and two opposite corners are sampled because a letterbox bar left in the mask
    // would show at the edges. The tolerance of 0.01 leaves room for rounding on the way through
    // half floats.
    for (auto [x, y] : {std::pair{0, 0}, {kWidth / 2, kHeight / 2}, {kWidth - 1, kHeight - 1}})
        EXPECT_NEAR(alpha.at(x, y), 128.0 / 255, 0.01) << x << "," << y;

    // The colour differs from the first frame's, yet the state must be exactly 2: it depends on
    // the frames before, not on the picture.
    ASSERT_TRUE(rvm->mask(uniform(255)).ok());
    expectState(*rvm, 2);
}

TEST(RVMFrameMasker, AFrameThatFailsKeepsThePreviousState) {
    struct Case {
        const char* bundle;
        std::string message;
    };
    // The cases fail at three different steps of mask. With "no-r2o" the first state has already
    // been collected when the second is found missing, and with "small-pha" all four have, yet
    // none of them may be kept.
    const std::vector<Case> cases{
        {"small-pha", "The model returned an unexpected mask size."},  // fails in restore
        {"float32-pha", "RVM did not produce its Float16 alpha image."},
        {"no-r2o", "RVM did not return recurrent state 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        auto rvm = masker(checkBundle(c.bundle));
        ASSERT_TRUE(rvm);
        // The second round shows that a failure leaves the masker usable: the same frame fails
        // with the same message, and the state is still zero.
        for (int frame = 0; frame < 2; ++frame) {
            auto mask = rvm->mask(uniform(90));
            ASSERT_FALSE(mask.ok());
            EXPECT_EQ(cutout::describe(mask.error()), c.message);
            expectState(*rvm, 0);
        }
    }
}

TEST(RVMFrameMasker, ModelsWithoutItsFeaturesAreRefused) {
    // With "float32-r3i" the first two recurrent inputs pass, so the message has to name the
    // third.
    for (auto [bundle, message] : {std::pair{"no-src-image", "RVM requires an RGB source-image input."},
                                   {"float32-r3i", "RVM is missing its Float16 recurrent input r3i."}}) {
        auto made = RVMFrameMasker::create(verified(checkBundle(bundle)), context());
        ASSERT_FALSE(made.ok()) << bundle;
        EXPECT_EQ(cutout::describe(made.error()), message);
    }
}

TEST(RVMFrameMaskerFactory, PicksTheBundleByUprightOrientationAndSize) {
    // The factory names the bundle it looked for when it is missing, so an empty folder reveals
    // the choice without any model being loaded.
    testsupport::TempDir empty;
    // Maps (x, y) to (1080 - y, x), so a stored 1920 x 1080 picture stands upright as 1080 x 1920.
    const AffineTransform quarterTurn{0, 1, -1, 0, 1080, 0};
    struct Case {
        int64_t width, height;
        AffineTransform transform;
        std::string bundle;
    };
    const std::vector<Case> cases{
        {1920, 1080, {}, "rvm-1080.mlmodelc"},
        {1080, 1920, {}, "rvm-portrait-1080.mlmodelc"},
        {1920, 1080, quarterTurn, "rvm-portrait-1080.mlmodelc"},
        {2560, 1440, {}, "rvm-4k.mlmodelc"},
        {1920, 1200, {}, "rvm-4k.mlmodelc"},
        {3840, 2160, {}, "rvm-4k.mlmodelc"},
        {1080, 1080, {}, "rvm-1080.mlmodelc"},
    };
    RVMFrameMaskerFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        for (const char* model : {"rvm", "auto"}) {
            auto made = factory.make(context(model, c.width, c.height, c.transform, empty.path()));
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(cutout::describe(made.error()),
                      "The RVM GPU model is missing: " + c.bundle + ". Install the model before processing.");
        }
    }
}

TEST(RVMFrameMaskerFactory, ServesOnlyThePeopleMattingModel) {
    RVMFrameMaskerFactory factory;
    // The default folder does hold the models, so only the name can cause the refusal. "RVM" shows
    // that the comparison is case-sensitive.
    for (const char* model : {"vision", "ben2", "RVM"}) {
        auto made = factory.make(context(model));
        ASSERT_FALSE(made.ok()) << model;
        EXPECT_EQ(cutout::describe(made.error()), kOnlyRVM);
    }
    for (const char* model : {"rvm", "auto"}) {
        auto made = factory.make(context(model));
        // The streamed text is evaluated only when the assertion fails, so error() isn't called on
        // a successful result.
        ASSERT_TRUE(made.ok()) << model << ": " << cutout::describe(made.error());
        // create copies this map from the loaded model, so the value also shows that it survives
        // the return through the base-class pointer.
        EXPECT_EQ((*made)->computeDevices().at("gpuOperations"), "14");
    }
}

}  // namespace
}  // namespace kiv::rvm
