// Tensors, the tensor kernels and the tensor processor on the synthetic bundles.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kiv/cutout/model_tensor_processor.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::cutout {
namespace {
using compute::BGRA8;
using compute::ComputeDevice;
using compute::DeviceFaults;
using compute::Half;
using compute::PlaneView;
using media::PixelBuffer;
using media::PixelFormat;
using ml::testing::syntheticBundles;

// Entries are in red, green, blue order, the order in which normalised and the tensor's planes
// count channels.
constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDeviation{0.229f, 0.224f, 0.225f};

// Success becomes an empty string, so one comparison covers both outcomes, and a case that expects
// "" means that the call must succeed.
template <class T>
std::string failureOf(const TensorOutcome<T>& outcome) {
    return outcome ? "" : describe(outcome.error());
}

// A bundle that fails to load is recorded as a test failure with its reason, and the caller gets a
// null program.
TensorModelSequence::Program program(const char* bundle) {
    auto model = GPUModel::load(syntheticBundles() / bundle);
    EXPECT_TRUE(model) << bundle << ": " << (model ? "" : describe(model.error()));
    return model ? model->model() : nullptr;
}

// The defaults describe a setup that works: the source is 3 by 5, the same grid as the default
// bundle, and its output holds logits. Tests change single fields to reach the case they are
// after.
struct ProcessorSetup {
    std::vector<const char*> bundles{"models/birefnet-lite.mlmodelc"};
    std::string output = "logits";
    int32_t sourceWidth = 3, sourceHeight = 5;
    std::array<float, 3> mean = kMean, deviation = kDeviation;
    bool logits = true;
};

// The default device is created anew for each call, so faults set on one device do not reach
// another test's processor. Passing null is allowed and is itself one of the tested refusals.
TensorOutcome<std::unique_ptr<ModelTensorProcessor>> makeProcessor(
    const ProcessorSetup& setup, std::shared_ptr<ComputeDevice> device = ComputeDevice::create()) {
    std::vector<TensorModelSequence::Program> programs;
    for (const char* bundle : setup.bundles) programs.push_back(program(bundle));
    return ModelTensorProcessor::create(std::move(device), std::move(programs), "image", setup.output,
                                        setup.sourceWidth, setup.sourceHeight, {}, setup.mean,
                                        setup.deviation, setup.logits);
}

// A picture whose every pixel has its own colour.
PixelBuffer colourful(int32_t width, int32_t height) {
    PixelBuffer picture = *PixelBuffer::create(width, height, PixelFormat::bgra);
    auto view = *PlaneView<BGRA8>::of(picture);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            view.at(x, y) = BGRA8{uint8_t(40 * x + 7), uint8_t(200 - 30 * y), uint8_t(17 * (x + y) + 3), 255};
    return picture;
}

// Scales the byte to 0 to 1, then subtracts the channel's mean and divides by its deviation. For
// red, 0 becomes about -2.12 and 255 about 2.25.
float normalised(uint8_t value, size_t channel) {
    return (float(value) / 255.0f - kMean[channel]) / kDeviation[channel];
}

ml::FeatureDescription feature(std::vector<int64_t> shape, ml::ElementType type = ml::ElementType::float16) {
    ml::FeatureDescription description;
    description.name = "t";
    description.shape = std::move(shape);
    description.elementType = type;
    return description;
}

// A valid shape has four dimensions: a batch of 1, the requested channel count, and a height and
// width from 1 to 8192. The cases step just past these limits, for example 8193 wide, zero high or
// a batch of 2.
TEST(MetalTensor, ShapesAndStorage) {
    auto device = ComputeDevice::create();
    struct Case {
        std::vector<int64_t> shape;
        int64_t channels;
        ml::ElementType type;
        std::string failure;  // "" for a tensor
    };
    const std::string oneChannel = "The model requires a fixed NCHW tensor with 1 channels.";
    const Case cases[] = {
        {{1, 3, 1024, 1024}, 3, ml::ElementType::float16, ""},
        {{1, 1, 8192, 1}, 1, ml::ElementType::float32, ""},
        {{2, 1, 4, 4}, 1, ml::ElementType::float16, oneChannel},
        {{1, 1, 0, 4}, 1, ml::ElementType::float16, oneChannel},
        {{1, 1, 4}, 1, ml::ElementType::float16, oneChannel},
        {{1, 1, 4, 8193}, 1, ml::ElementType::float16, oneChannel},
        {{1, 1, 4, -1}, 1, ml::ElementType::float16, oneChannel},
        {{1, 3, 4, 4}, 1, ml::ElementType::float16, oneChannel},
        {{1, 1, 4, 4},
         3,
         ml::ElementType::float16,
         "The model requires a fixed NCHW tensor with 3 channels."},
        {{1, 1, 4, 4}, 1, ml::ElementType::other, "GPU tensors must use Float16 or Float32 storage."},
    };
    for (const Case& c : cases) {
        auto tensor = MetalTensor::create(*device, feature(c.shape, c.type), c.channels);
        EXPECT_EQ(failureOf(tensor), c.failure) << ::testing::PrintToString(c.shape);
        // A refused shape has no tensor to look at.
        if (!tensor) continue;
        EXPECT_EQ((*tensor)->height(), c.shape[2]);
        EXPECT_EQ((*tensor)->width(), c.shape[3]);
        const auto& array = std::get<ml::Tensor>(*(*tensor)->array());
        EXPECT_EQ(array.shape, c.shape);
        // The batch of 1 adds nothing to the count: 3 x 1024 x 1024 is 3,145,728 elements.
        EXPECT_EQ(array.elementCount(), c.shape[1] * c.shape[2] * c.shape[3]);
        // Compares addresses, not values: contents must point at the array's own storage, so what
        // the kernels write is what the model reads, without a copy.
        EXPECT_EQ((*tensor)->contents(), c.type == ml::ElementType::float16
                                             ? static_cast<const void*>(array.float16.data())
                                             : static_cast<const void*>(array.float32.data()));
    }

    DeviceFaults noStorage;
    noStorage.refuseDataBuffers = true;
    auto refused = MetalTensor::create(*ComputeDevice::create(noStorage), feature({1, 1, 4, 4}), 1);
    EXPECT_EQ(failureOf(refused), "Could not allocate the model's Metal tensor storage.");
}

// Runs one tensor kernel over a tensor and a picture or mask of the tensor's size.
void runKernel(const char* name, void* tensor, ModelTensorProcessor::Parameters parameters,
               PixelBuffer& texture) {
    auto device = ComputeDevice::create();
    // Must come before the lookup by name below, as the device is new and the result of the lookup
    // is dereferenced directly.
    ModelTensorProcessor::registerKernels(*device);
    ModelTensorProcessor::KernelArguments arguments;
    // A bare pointer into the caller's vector, which has to stay alive until the command has
    // finished.
    arguments.tensor = tensor;
    arguments.parameters = parameters;
    // The pixel format decides which argument is filled: a BGRA buffer becomes the picture to
    // pack, a float buffer the mask to write. One function can thus run all four kernels.
    if (auto picture = PlaneView<BGRA8>::of(texture)) arguments.picture = *picture;
    if (auto mask = PlaneView<float>::of(texture)) arguments.mask = *mask;
    auto command = device->makeCommandQueue()->makeCommandBuffer();
    ASSERT_TRUE(command->encode(*device->kernel(name), arguments, texture.height(), 1));
    // Waiting here lets the caller read the tensor or mask as soon as the function returns.
    ASSERT_TRUE(command->commitAndWait().completed);
}

TEST(TensorKernels, PackNormalisesIntoColourPlanes) {
    const int32_t width = 5, height = 3;
    PixelBuffer picture = colourful(width, height);
    ModelTensorProcessor::Parameters p;
    p.width = width;
    p.height = height;
    // The fourth entries are neutral, subtracting 0 and dividing by 1.
    p.mean = {kMean[0], kMean[1], kMean[2], 0};
    p.deviation = {kDeviation[0], kDeviation[1], kDeviation[2], 1};
    // Normalised bytes lie between about -2.2 and 2.7, so an element the kernel skipped still
    // holds -99 and fails the comparison.
    std::vector<float> floats(3 * width * height, -99.0f);
    std::vector<Half> halves(3 * width * height);
    runKernel(kPackFloatKernel, floats.data(), p, picture);
    runKernel(kPackHalfKernel, halves.data(), p, picture);
    const auto view = *PlaneView<BGRA8>::of(picture);
    const size_t plane = size_t(width * height);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Offset of the pixel within one plane. The planes follow one another, 15 elements
            // each here, so pixel (2, 1) has red at 7, green at 22 and blue at 37.
            const size_t at = size_t(y * width + x);
            const BGRA8 pixel = view.at(x, y);
            const float expected[3] = {normalised(pixel.r, 0), normalised(pixel.g, 1),
                                       normalised(pixel.b, 2)};
            for (size_t c = 0; c < 3; ++c) {
                EXPECT_NEAR(floats[c * plane + at], expected[c], 1e-6) << x << "," << y << " plane " << c;
                // Halves are 1/512 apart between 2 and 4, so the tolerance must be much wider than
                // the one for floats.
                EXPECT_NEAR(compute::widen(halves[c * plane + at]), expected[c], 2e-3) << x << "," << y;
            }
        }
    }
}

// With logits the sigmoid brings any number into range: 0 gives 0.5 and 1 gives about 0.731.
// Without them the value is just clamped, and NaN has to come out as 0 rather than pass through
// into the mask.
TEST(TensorKernels, UnpackClampsAndAppliesTheSigmoidToLogits) {
    struct Case {
        float raw;
        bool logits;
        float mask;
    };
    const Case cases[] = {
        {0.0f, true, 0.5f},    {40.0f, true, 1.0f},
        {-40.0f, true, 0.0f},  {1.0f, true, 1.0f / (1.0f + std::exp(-1.0f))},
        {1.3f, false, 1.0f},   {-0.2f, false, 0.0f},
        {0.25f, false, 0.25f}, {std::numeric_limits<float>::quiet_NaN(), false, 0.0f},
    };
    const int32_t width = 2, height = 2;
    for (const Case& c : cases) {
        ModelTensorProcessor::Parameters p;
        p.width = width;
        p.height = height;
        p.sigmoid = c.logits ? 1 : 0;
        std::vector<float> floats(width * height, c.raw);
        std::vector<Half> halves(width * height, compute::narrow(c.raw));
        // The pair types are spelled out so that the float and half pointers both become void* and
        // fit into one list.
        for (auto [name, tensor] : {std::pair<const char*, void*>{kUnpackFloatKernel, floats.data()},
                                    std::pair<const char*, void*>{kUnpackHalfKernel, halves.data()}}) {
            // Each kernel gets its own mask, so values written by the first cannot make the second
            // one pass.
            PixelBuffer mask = *PixelBuffer::create(width, height, PixelFormat::l00f);
            runKernel(name, tensor, p, mask);
            const auto view = *PlaneView<float>::of(mask);
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    EXPECT_NEAR(view.at(x, y), c.mask, 1e-3)
                        << name << " raw " << c.raw << " logits " << c.logits;
        }
    }
}

// Input and output types are chosen separately, as the bundle with float input and half output
// shows. Byte counts are elements times element size: 3 x 1024 x 1024 x 2 = 6,291,456 for the half
// input.
TEST(ModelTensorProcessor, PicksKernelsByElementType) {
    struct Case {
        const char* bundle;
        const char* pack;
        const char* unpack;
        size_t inputBytes, outputBytes;
    };
    const Case cases[] = {
        {"tensors/half-1024.mlmodelc", kPackHalfKernel, kUnpackHalfKernel, 6'291'456, 2'097'152},
        {"tensors/float-in-half-out.mlmodelc", kPackFloatKernel, kUnpackHalfKernel, 3 * 8 * 8 * 4, 8 * 8 * 2},
        {"models/birefnet-lite.mlmodelc", kPackFloatKernel, kUnpackFloatKernel, 3 * 5 * 3 * 4, 5 * 3 * 4},
    };
    for (const Case& c : cases) {
        ProcessorSetup setup;
        // The source stays 3 by 5 although two of the models use larger grids; the tensors take
        // their size from the model, not from the source.
        setup.bundles = {c.bundle};
        auto processor = makeProcessor(setup);
        ASSERT_TRUE(processor) << c.bundle << ": " << failureOf(processor);
        EXPECT_EQ((*processor)->packKernel(), c.pack) << c.bundle;
        EXPECT_EQ((*processor)->unpackKernel(), c.unpack) << c.bundle;
        EXPECT_EQ((*processor)->input().byteCount(), c.inputBytes) << c.bundle;
        EXPECT_EQ((*processor)->output().byteCount(), c.outputBytes) << c.bundle;
    }
}

// Each case changes one field of a working setup, so the text it gets back can be traced to that
// change.
TEST(ModelTensorProcessor, ConstructionRefusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string normalisation =
        "Model normalization requires finite means and positive standard deviations.";
    struct Case {
        const char* name;
        std::function<void(ProcessorSetup&)> change;
        std::string failure;
    };
    const Case cases[] = {
        {"zero deviation", [](ProcessorSetup& s) { s.deviation[1] = 0; }, normalisation},
        {"negative deviation", [](ProcessorSetup& s) { s.deviation[2] = -0.2f; }, normalisation},
        {"NaN mean", [nan](ProcessorSetup& s) { s.mean[0] = nan; }, normalisation},
        {"infinite deviation", [](ProcessorSetup& s) { s.deviation[0] = INFINITY; }, normalisation},
        {"tiny positive deviation",
         [](ProcessorSetup& s) {
             // Accepted because the rule asks for finite and positive, with no lower limit on the
             // size.
             s.deviation = {1e-30f, 1e-30f, 1e-30f};
         },
         ""},
        {"grids differ", [](ProcessorSetup& s) { s.bundles = {"tensors/grid-mismatch.mlmodelc"}; },
         "The model's input and mask tensor dimensions must match."},
        {"no such output", [](ProcessorSetup& s) { s.output = "alpha"; },
         "The model does not expose the required image and mask tensors."},
        {"no programs", [](ProcessorSetup& s) { s.bundles = {}; },
         "A tensor model sequence requires at least one program."},
        {"source without pixels", [](ProcessorSetup& s) { s.sourceWidth = 0; },
         "The source and model dimensions must be positive."},
    };
    for (const Case& c : cases) {
        ProcessorSetup setup;
        c.change(setup);
        EXPECT_EQ(failureOf(makeProcessor(setup)), c.failure) << c.name;
    }
}

// Faults fall into two groups. Those at creation must stop the processor from being made; the
// others are switched on afterwards and must fail a single frame.
TEST(ModelTensorProcessor, DeviceRefusals) {
    ProcessorSetup setup;
    EXPECT_EQ(failureOf(makeProcessor(setup, nullptr)), "Metal is required for tensor model processing.");
    struct Case {
        const char* name;
        std::function<void(DeviceFaults&)> fault;
        // True if the fault is in place while the processor is created, false if it is set just
        // before a frame is masked.
        bool atCreation;
        std::string failure;
    };
    // A mapping that reports status 0 but yields no texture still counts as a failure, which is
    // why that text carries a 0. A command that fails without a text of its own gets a general
    // message in its place.
    const Case cases[] = {
        {"no queue", [](DeviceFaults& f) { f.noCommandQueue = true; }, true,
         "Metal is required for tensor model processing."},
        {"no pack kernel", [](DeviceFaults& f) { f.missingKernels = {kPackFloatKernel}; }, true,
         "The Metal tensor kernels are unavailable."},
        {"no unpack kernel", [](DeviceFaults& f) { f.missingKernels = {kUnpackFloatKernel}; }, true,
         "The Metal tensor kernels are unavailable."},
        {"no texture cache", [](DeviceFaults& f) { f.textureCacheStatus = -6661; }, true,
         "Could not create the model's Metal texture cache (-6661)."},
        // The image processor's three buffers come first.
        {"no mask buffer pool",
         [](DeviceFaults& f) {
             f.poolStatus = -6662;
             // Lets three pools succeed so that the fault strikes the mask's pool. Failing sooner
             // would hit the image processor's buffers and not the mask.
             f.poolsBeforeFault = 3;
         },
         true, "Could not create the model's floating-point mask (-6662)."},
        {"no tensor storage", [](DeviceFaults& f) { f.refuseDataBuffers = true; }, true,
         "Could not allocate the model's Metal tensor storage."},
        {"mapping status", [](DeviceFaults& f) { f.mapStatus = -6660; }, false,
         "Could not encode the GPU tensor conversion (-6660)."},
        {"mapping without a texture", [](DeviceFaults& f) { f.mapStatus = 0; }, false,
         "Could not encode the GPU tensor conversion (0)."},
        {"no command buffer", [](DeviceFaults& f) { f.noCommandBuffer = true; }, false,
         "Could not encode the GPU tensor conversion (0)."},
        {"no encoder", [](DeviceFaults& f) { f.noEncoder = true; }, false,
         "Could not encode the GPU tensor conversion (0)."},
        {"command fails with a text", [](DeviceFaults& f) { f.commandFailure = "The device hung."; }, false,
         "The device hung."},
        {"command fails without one",
         [](DeviceFaults& f) { f.commandFailure = std::optional<std::string>(); }, false,
         "The GPU tensor conversion did not complete."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceFaults faults;
        c.fault(faults);
        // For faults that belong to a frame, creation runs on a healthy device; otherwise the
        // processor might never come to exist.
        auto device = ComputeDevice::create(c.atCreation ? faults : DeviceFaults{});
        auto processor = makeProcessor(setup, device);
        if (c.atCreation) {
            EXPECT_EQ(failureOf(processor), c.failure);
            continue;
        }
        ASSERT_TRUE(processor) << failureOf(processor);
        const PixelBuffer frame = colourful(3, 5);
        // Works on the running processor because it shares this device object with the test.
        device->setFaults(faults);
        EXPECT_EQ(failureOf((*processor)->mask(frame)), c.failure);
        // A failed frame leaves the processor usable.
        device->setFaults({});
        EXPECT_TRUE((*processor)->mask(frame));
    }
}

TEST(ModelTensorProcessor, MasksAFrameThroughTheBoundOutput) {
    // The synthetic BiRefNet returns logits r + 2g + 3b of the normalised picture; at the model's
    // own size and upright, each mask pixel is the sigmoid of its pixel's logit.
    auto processor = makeProcessor(ProcessorSetup{});
    ASSERT_TRUE(processor) << failureOf(processor);
    const PixelBuffer frame = colourful(3, 5);
    auto mask = (*processor)->mask(frame);
    ASSERT_TRUE(mask) << failureOf(mask);
    ASSERT_EQ(mask->pixelFormat(), PixelFormat::l00f);
    const auto pixels = *PlaneView<BGRA8>::of(frame);
    const auto values = *PlaneView<float>::of(*mask);
    // Read after mask has run, the input tensor still holds the packed picture, so packing can be
    // checked apart from the model's result.
    const auto& input = std::get<ml::Tensor>(*(*processor)->input().array()).float32;
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 3; ++x) {
            const BGRA8 p = pixels.at(x, y);
            const float r = normalised(p.r, 0), g = normalised(p.g, 1), b = normalised(p.b, 2);
            EXPECT_NEAR(input[size_t(y * 3 + x)], r, 1e-5);
            // Each plane has 3 x 5 = 15 elements, so green starts at 15 and blue at 30.
            EXPECT_NEAR(input[size_t(15 + y * 3 + x)], g, 1e-5);
            EXPECT_NEAR(input[size_t(30 + y * 3 + x)], b, 1e-5);
            EXPECT_NEAR(values.at(x, y), 1.0f / (1.0f + std::exp(-(r + 2 * g + 3 * b))), 1e-5)
                << x << "," << y;
        }
    }

    // Half tensors through a two-program chain without logits: alpha = 2 x red, clamped.
    ProcessorSetup half;
    // The programs run in the order listed, so the encoder has to come before the decoder that
    // produces alpha.
    half.bundles = {"models-half/ben2/encoder.mlmodelc", "models-half/ben2/decoder.mlmodelc"};
    half.output = "alpha";
    // The output is already an alpha, so it must be clamped and not sent through the sigmoid,
    // which would turn 0 into 0.5.
    half.logits = false;
    half.sourceWidth = 6;
    half.sourceHeight = 4;
    auto ben2 = makeProcessor(half);
    ASSERT_TRUE(ben2) << failureOf(ben2);
    const PixelBuffer small = colourful(6, 4);
    auto alpha = (*ben2)->mask(small);
    ASSERT_TRUE(alpha) << failureOf(alpha);
    const auto smallPixels = *PlaneView<BGRA8>::of(small);
    const auto alphas = *PlaneView<float>::of(*alpha);
    // The tolerance is wider than for the float model because half storage rounds the values on
    // the way.
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_NEAR(alphas.at(x, y), std::clamp(2 * normalised(smallPixels.at(x, y).r, 0), 0.0f, 1.0f),
                        1e-2)
                << x << "," << y;
}

// Makes the model put its result somewhere other than the bound tensor. The output tensor would
// then not hold this frame's mask, so mask must report an error instead of unpacking it.
TEST(ModelTensorProcessor, ResultOutsideTheBoundStorageIsRefused) {
    auto processor = makeProcessor(ProcessorSetup{});
    ASSERT_TRUE(processor) << failureOf(processor);
    (*processor)->ignoreOutputBackingForTesting();
    EXPECT_EQ(failureOf((*processor)->mask(colourful(3, 5))),
              "Core ML did not use the supplied Metal output storage. CPU copying is disabled.");
}

}  // namespace
}  // namespace kiv::cutout
