// oneDNN's convolutions against OpenCV's own on a network of every kind of convolution the runner
// fuses: the same outputs to rounding, frame after frame; and the threads its forward passes start.
#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include "kiv/ml/inference_session.hpp"
#include "kiv/ml/onednn_convolution.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::ml {
namespace {

using testing::syntheticBundles;

const char* const kNetwork = "networks/convolutions.mlmodelc";

InferenceSession load(ConvolutionEngine engine) {
    auto bundle = ModelBundle::open(syntheticBundles() / kNetwork);
    if (!bundle) throw std::runtime_error(bundle.error().message);
    auto session = InferenceSession::load(*bundle, engine);
    if (!session) throw std::runtime_error(session.error().message);
    return std::move(*session);
}

Tensor noise(unsigned seed) {
    Tensor x = Tensor::zeros({1, 3, 24, 20}, ElementType::float32);
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& v : x.float32) v = uniform(generator);
    return x;
}

TEST(OneDnnConvolution, TakesEveryConvolutionWithAFixedPaddingAndLeavesTheRestToOpenCV) {
    cv::dnn::Net net;
    {
        OneDnnConvolutionScope scope;
        net = cv::dnn::readNetFromONNX((syntheticBundles() / kNetwork / "model.onnx").string());
        for (const cv::String& name : net.getLayerNames()) net.getLayer(name);
    }
    int taken = 0;
    for (const cv::String& name : net.getLayerNames()) {
        auto layer = net.getLayer(name);
        if (layer->type != "Convolution") continue;
        // OpenCV's own layers are its convolution class; oneDNN's are not.
        const bool openCvs = !layer.dynamicCast<cv::dnn::BaseConvolutionLayer>().empty();
        const bool automaticPadding = name.find("c5") != std::string::npos;
        EXPECT_EQ(openCvs, automaticPadding) << name;
        taken += openCvs ? 0 : 1;
    }
    EXPECT_EQ(taken, 6);
    // Outside the scope the runner's own convolutions are made.
    cv::dnn::Net plain = cv::dnn::readNetFromONNX((syntheticBundles() / kNetwork / "model.onnx").string());
    for (const cv::String& name : plain.getLayerNames()) {
        auto layer = plain.getLayer(name);
        if (layer->type != "Convolution") continue;
        EXPECT_FALSE(layer.dynamicCast<cv::dnn::BaseConvolutionLayer>().empty()) << name;
    }
}

TEST(OneDnnConvolution, OutputsMatchOpenCVsOwnFrameAfterFrame) {
    auto fast = load(ConvolutionEngine::oneDnn);
    auto reference = load(ConvolutionEngine::openCv);
    for (unsigned frame = 0; frame < 3; ++frame) {
        const Tensor x = noise(frame);
        auto expected = reference.predict({{"x", x}});
        auto actual = fast.predict({{"x", x}});
        ASSERT_TRUE(expected) << expected.error().message;
        ASSERT_TRUE(actual) << actual.error().message;
        const auto& want = std::get<Tensor>(expected->at("y")).float32;
        const auto& got = std::get<Tensor>(actual->at("y")).float32;
        ASSERT_EQ(got.size(), 4u * 12u * 10u);
        ASSERT_EQ(want.size(), got.size());
        float largest = 0, spread = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            largest = std::max(largest, std::abs(got[i] - want[i]));
            spread = std::max(spread, std::abs(want[i] - want[0]));
        }
        EXPECT_LT(largest, 1e-4f) << "frame " << frame;
        EXPECT_GT(spread, 0.1f) << "frame " << frame << ": the network's output is flat";
    }
}

// In a process of its own, pinned to one or two processors before any network runs: forward passes
// start no more threads than the compute pool's, one fewer than the processors (the caller works
// too). Neither oneDNN's threads nor a pool of the runner's own come up beside it.
TEST(OneDnnConvolutionDeathTest, ForwardPassesStartNoMoreThreadsThanTheProcessorsAllowed) {
    for (size_t count : {size_t(1), size_t(2)}) {
        kiv::testsupport::expectTrueOnProcessors(count, [count] {
            syntheticBundles();  // its writer is a program of its own
            const size_t before = kiv::testsupport::threadsOfThisProcess();
            bool ran = true;
            {
                auto session = load(ConvolutionEngine::oneDnn);
                for (unsigned frame = 0; frame < 2; ++frame)
                    ran = ran && session.predict({{"x", noise(frame)}});
            }
            const size_t started = kiv::testsupport::threadsOfThisProcess() - before;
            std::error_code ignored;
            std::filesystem::remove_all(syntheticBundles(), ignored);
            std::fprintf(stderr, "%zu threads started\n", started);
            return ran && started <= count - 1;
        });
    }
}

}  // namespace
}  // namespace kiv::ml
