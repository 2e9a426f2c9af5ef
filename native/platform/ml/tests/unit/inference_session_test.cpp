// Inference on the synthetic bundles, whose outputs are simple functions of their inputs.
#include <gtest/gtest.h>

#include "kiv/ml/inference_session.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::ml {
namespace {

using testing::syntheticBundles;

// Throws instead of asserting, because the fatal assertions of GoogleTest only work in functions
// returning void. The bundle is destroyed on return, so the tests also use the session after its
// bundle has gone.
InferenceSession load(const char* relative) {
    auto bundle = ModelBundle::open(syntheticBundles() / relative);
    if (!bundle) throw std::runtime_error(bundle.error().message);
    auto session = InferenceSession::load(*bundle);
    if (!session) throw std::runtime_error(session.error().message);
    return std::move(*session);
}

// Gives the colour channels different patterns, so swapped channels or axes show up in the
// comparisons. The first value wraps once it passes 255: at x = 26, y = 0 it is 260, stored as 4.
media::PixelBuffer picture(int32_t width, int32_t height) {
    auto buffer = media::PixelBuffer::create(width, height, media::PixelFormat::bgra);
    if (!buffer) throw std::runtime_error(buffer.error().message);
    auto view = *compute::PlaneView<compute::BGRA8>::of(*buffer);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            view.at(x, y) = compute::BGRA8{uint8_t(10 * x + y), uint8_t(100 + x), uint8_t(255 - 7 * x - y), 255};
    return std::move(*buffer);
}

// The network hands its input back as "rgb", so the test sees what the session fed it: bytes
// divided by 255, with no mean taken off.
TEST(InferenceSession, BGRAPictureReachesTheNetworkAsRGBInZeroToOne) {
    auto session = load("checks/identity.mlmodelc");
    const auto src = picture(3, 2);
    auto result = session.predict({{"src", src}});
    ASSERT_TRUE(result) << result.error().message;
    const auto& rgb = std::get<Tensor>(result->at("rgb"));
    ASSERT_EQ(rgb.float32.size(), 18u);
    auto view = *compute::PlaneView<compute::BGRA8>::of(src);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 3; ++x) {
            // Each plane holds 3 x 2 = 6 values, so green starts at 6 and blue at 12, 18 in all.
            const size_t at = size_t(y * 3 + x);
            EXPECT_FLOAT_EQ(rgb.float32[at], view.at(x, y).r / 255.0f);
            EXPECT_FLOAT_EQ(rgb.float32[6 + at], view.at(x, y).g / 255.0f);
            EXPECT_FLOAT_EQ(rgb.float32[12 + at], view.at(x, y).b / 255.0f);
        }
}

// In this bundle "pha" repeats the red channel and each state comes back with 1 added, so both can
// be compared bit for bit.
TEST(InferenceSession, RecurrentStateComesBackExactlyInHalvesAndAlphaInABoundPicture) {
    auto session = load("models/rvm-1080.mlmodelc");
    std::map<std::string, FeatureValue> inputs{{"src", picture(32, 18)}};
    for (const char* name : {"r1i", "r2i", "r3i", "r4i"}) {
        // The state's shape is taken from the session's own description, so the test does not
        // repeat it.
        const auto& feature = *std::find_if(session.inputs().begin(), session.inputs().end(),
                                            [&](const FeatureDescription& f) { return f.name == name; });
        auto state = Tensor::zeros(feature.shape, ElementType::float16);
        // Values run from 0 to 12.25 in quarters. These, and the same plus 1, are exact in 16-bit
        // floats, so no rounding can blur the comparison.
        for (size_t i = 0; i < state.float16.size(); ++i) state.float16[i] = compute::narrow(float(i % 50) * 0.25f);
        inputs.emplace(name, std::move(state));
    }
    // The caller's own picture receives "pha".
    auto pha = media::PixelBuffer::create(32, 18, media::PixelFormat::l00h);
    ASSERT_TRUE(pha);
    // The alpha is later read through pha, not through bound, so the test relies on both referring
    // to the same pixels.
    FeatureValue bound = *pha;
    auto result = session.predict(inputs, {{"pha", &bound}});
    ASSERT_TRUE(result) << result.error().message;
    // An output bound to the caller's storage is left out of the returned map.
    EXPECT_EQ(result->count("pha"), 0u);
    auto alpha = *compute::PlaneView<compute::Half>::of(*pha);
    auto src = *compute::PlaneView<compute::BGRA8>::of(std::get<media::PixelBuffer>(inputs.at("src")));
    for (int32_t y = 0; y < 18; ++y)
        for (int32_t x = 0; x < 32; ++x)
            ASSERT_EQ(alpha.at(x, y).bits, compute::narrow(src.at(x, y).r / 255.0f).bits) << x << "," << y;

    for (const char* name : {"r1", "r2", "r3", "r4"}) {
        // Pairs each state with its successor by name: "r1i" goes in and "r1o" comes out.
        const auto& in = std::get<Tensor>(inputs.at(std::string(name) + "i"));
        const auto& out = std::get<Tensor>(result->at(std::string(name) + "o"));
        ASSERT_EQ(out.elementType, ElementType::float16);
        ASSERT_EQ(out.shape, in.shape);
        for (size_t i = 0; i < in.float16.size(); ++i)
            ASSERT_EQ(out.float16[i].bits, compute::narrow(compute::widen(in.float16[i]) + 1.0f).bits) << name << i;
    }
}

// Covers 32-bit tensors both ways: an output written into bound storage and one returned in the
// result.
TEST(InferenceSession, FloatTensorsAndBoundTensors) {
    auto encoder = load("models/ben2/encoder.mlmodelc");
    auto image = Tensor::zeros({1, 3, 4, 6}, ElementType::float32);
    for (size_t i = 0; i < image.float32.size(); ++i) image.float32[i] = float(i) * 0.5f;
    auto features = Tensor::zeros({1, 3, 4, 6}, ElementType::float32);
    FeatureValue bound = features;
    auto result = encoder.predict({{"image", image}}, {{"features", &bound}});
    ASSERT_TRUE(result) << result.error().message;
    // Read from bound, the value that was handed to predict, and not from features, which only
    // initialised it.
    const auto& written = std::get<Tensor>(bound);
    // This encoder doubles its input.
    for (size_t i = 0; i < image.float32.size(); ++i) ASSERT_FLOAT_EQ(written.float32[i], 2 * image.float32[i]);

    // The session is a temporary that ends with this statement, so the logits must stand on their
    // own afterwards. They have one channel over the input's 5 x 3 grid.
    auto logits = load("models/birefnet-full.mlmodelc").predict({{"image", Tensor::zeros({1, 3, 5, 3}, ElementType::float32)}});
    ASSERT_TRUE(logits) << logits.error().message;
    EXPECT_EQ(std::get<Tensor>(logits->at("logits")).shape, (std::vector<int64_t>{1, 1, 5, 3}));
}

// Uses the 16-bit encoder, so a 32-bit tensor of the right shape is already a wrong input.
TEST(InferenceSession, WrongInputsAreRefusedWithASentence) {
    auto session = load("models-half/ben2/encoder.mlmodelc");
    struct Case {
        const char* what;
        std::map<std::string, FeatureValue> inputs;
        std::string message;
    };
    // The wrong shape swaps 4 and 6, which keeps the count at 72 elements; comparing counts alone
    // would let it through.
    const Case cases[] = {
        {"missing", {}, "The model's input image was not given."},
        {"wrong type", {{"image", Tensor::zeros({1, 3, 4, 6}, ElementType::float32)}},
         "The input image needs a multi-array of 16-bit floats shaped [1, 3, 4, 6]."},
        {"wrong shape", {{"image", Tensor::zeros({1, 3, 6, 4}, ElementType::float16)}},
         "The input image needs a multi-array of 16-bit floats shaped [1, 3, 4, 6]."},
    };
    for (const auto& c : cases) {
        auto result = session.predict(c.inputs);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message, c.message) << c.what;
    }
    // The input is now acceptable, so the refusal can only concern the storage bound to the
    // output.
    FeatureValue wrong = Tensor::zeros({1, 3, 4, 6}, ElementType::float32);
    auto result = session.predict({{"image", Tensor::zeros({1, 3, 4, 6}, ElementType::float16)}}, {{"features", &wrong}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The storage bound to features is not a multi-array of its shape and type.");
}

}  // namespace
}  // namespace kiv::ml
