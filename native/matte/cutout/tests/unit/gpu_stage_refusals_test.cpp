// Every refusal of the matte, the correction renderer and the colour converter, reached through the
// compute device's faults, with its exact text.
#include <gtest/gtest.h>

#include <functional>

#include "kiv/cutout/correction_renderer.hpp"
#include "kiv/cutout/gpu_color_converter.hpp"
#include "kiv/cutout/metal_matte.hpp"

namespace kiv::cutout {
namespace {
using compute::ComputeDevice;
using compute::DeviceFaults;
using media::PixelBuffer;
using media::PixelFormat;

// Both sides are even because x420 stores its chroma at half the width and half the height.
constexpr int32_t kStageWidth = 16, kStageHeight = 8;

// Holds one buffer for each input and output in the format its stage takes. A mapping failure in a
// test then comes from an injected fault or from a buffer that the test swapped on purpose.
struct Frame {
    PixelBuffer source = *PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::bgra);
    PixelBuffer mask = *PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::l00f);
    PixelBuffer output = *PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::bgra);
    PixelBuffer x420 = *PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::x420);
    CorrectionTextures corrections{*PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::l00h),
                                   *PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::l00h)};
};

// A single point is enough to make the renderer ask for a brush buffer, which the "no brush
// buffer" case depends on; an empty list would skip that step.
std::vector<CorrectionStroke> oneStroke() {
    CorrectionStroke stroke;
    stroke.radius = 0.1f;
    stroke.points = {{0.5f, 0.5f}};
    return {stroke};
}

// The text of a failed step, or "" when it succeeded.
template <class T>
std::string failureOf(const CutoutResult<T>& result) {
    return result.ok() ? "" : result.error().errorDescription();
}

// One fault and the sentence it must produce. The matte and the correction renderer share this
// shape, but each has its own table because their texts differ for the same fault.
struct Case {
    const char* name;
    std::function<void(DeviceFaults&)> fault;
    bool atCreation;  // the fault is in place when the stage is made
    std::string expected;
};

TEST(GpuStageRefusals, Matte) {
    EXPECT_EQ(failureOf(MetalMatte::create(nullptr)), "Metal is unavailable.");
    // Two entries need care. A mapStatus of 0 is still a fault: the status reports success but no
    // view is delivered, so the message ends in 0. Assigning an empty optional<string> to
    // commandFailure means a failure without a text, not the absence of a failure, and brings out
    // the stage's own sentence.
    const Case cases[] = {
        {"no queue", [](DeviceFaults& f) { f.noCommandQueue = true; }, true, "Metal is unavailable."},
        {"no kernel", [](DeviceFaults& f) { f.missingKernels = {"applyMatte"}; }, true,
         "The cut-out Metal kernel is unavailable."},
        {"no texture cache", [](DeviceFaults& f) { f.textureCacheStatus = -6661; }, true,
         "Metal texture cache creation failed: -6661."},
        {"mapping status", [](DeviceFaults& f) { f.mapStatus = -6660; }, false,
         "A pixel buffer could not be mapped to Metal: -6660."},
        {"mapping without a view", [](DeviceFaults& f) { f.mapStatus = 0; }, false,
         "A pixel buffer could not be mapped to Metal: 0."},
        {"no command buffer", [](DeviceFaults& f) { f.noCommandBuffer = true; }, false,
         "Metal command creation failed."},
        {"no encoder", [](DeviceFaults& f) { f.noEncoder = true; }, false, "Metal command creation failed."},
        {"command fails with a text", [](DeviceFaults& f) { f.commandFailure = "The device hung."; }, false,
         "The device hung."},
        {"command fails without one",
         [](DeviceFaults& f) { f.commandFailure = std::optional<std::string>(); }, false,
         "The Metal matte command failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        DeviceFaults faults;
        c.fault(faults);
        // Creation faults must be in the device before the matte is made. For the other cases the
        // device starts without faults, so that creation succeeds and the failure can be pinned on
        // process.
        auto device = ComputeDevice::create(c.atCreation ? faults : DeviceFaults{});
        auto matte = MetalMatte::create(device);
        if (c.atCreation) {
            EXPECT_EQ(failureOf(matte), c.expected);
            // A refused creation leaves no matte to run, so the rest of the loop body doesn't
            // apply.
            continue;
        }
        ASSERT_TRUE(matte.ok());
        device->setFaults(faults);
        auto status = (*matte)->process(frame.source, frame.mask, frame.output, frame.corrections, 0.12f);
        EXPECT_EQ(failureOf(status), c.expected);
        // The matte stays usable.
        device->setFaults({});
        // Runs the same matte on the same buffers once the faults are lifted, so a mapping or
        // command left half finished by the failure would show here.
        EXPECT_TRUE((*matte)->process(frame.source, frame.mask, frame.output, frame.corrections, 0.12f).ok());
    }
    // A buffer of the wrong format cannot be mapped.
    Frame frame;
    auto matte = MetalMatte::create(ComputeDevice::create());
    ASSERT_TRUE(matte.ok());
    // Half floats in place of the l00f mask that the matte accepts. No fault is set, so the status
    // in the text comes from the device's real format check.
    PixelBuffer halfMask = *PixelBuffer::create(kStageWidth, kStageHeight, PixelFormat::l00h);
    EXPECT_EQ(failureOf((*matte)->process(frame.source, halfMask, frame.output, frame.corrections, 0)),
              "A pixel buffer could not be mapped to Metal: " +
                  std::to_string(compute::kStatusInvalidPixelFormat) + ".");
    (*matte)->dropTextureCacheForTesting();
    EXPECT_EQ(failureOf((*matte)->process(frame.source, frame.mask, frame.output, frame.corrections, 0)),
              "The Metal texture cache is unavailable.");
}

TEST(GpuStageRefusals, CorrectionRenderer) {
    // A null device and a device without a queue give the same sentence, so the text doesn't tell
    // the two apart.
    EXPECT_EQ(failureOf(CorrectionRenderer::create(nullptr, kStageWidth, kStageHeight, {})),
              "The correction Metal queue is unavailable.");
    // The missing kernel is reported in the device's own words, with the kernel's name, while the
    // matte replaces that text with a sentence of its own.
    const Case cases[] = {
        {"no queue", [](DeviceFaults& f) { f.noCommandQueue = true; }, true,
         "The correction Metal queue is unavailable."},
        {"no kernel", [](DeviceFaults& f) { f.missingKernels = {"drawCorrectionDiscs"}; }, true,
         "The compute device has no kernel named \"drawCorrectionDiscs\"."},
        {"no texture", [](DeviceFaults& f) { f.refusePlanes = true; }, false,
         "A correction Metal texture could not be allocated."},
        {"no command buffer", [](DeviceFaults& f) { f.noCommandBuffer = true; }, false,
         "The correction Metal command is unavailable."},
        {"no encoder", [](DeviceFaults& f) { f.noEncoder = true; }, false,
         "The correction Metal encoder is unavailable."},
        {"no brush buffer", [](DeviceFaults& f) { f.refuseDataBuffers = true; }, false,
         "The correction Metal brush buffer is unavailable."},
        {"command fails with a text", [](DeviceFaults& f) { f.commandFailure = "The device hung."; }, false,
         "The device hung."},
        {"command fails without one",
         [](DeviceFaults& f) { f.commandFailure = std::optional<std::string>(); }, false,
         "The correction Metal command failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceFaults faults;
        c.fault(faults);
        auto device = ComputeDevice::create(c.atCreation ? faults : DeviceFaults{});
        auto renderer = CorrectionRenderer::create(device, kStageWidth, kStageHeight, oneStroke());
        if (c.atCreation) {
            EXPECT_EQ(failureOf(renderer), c.expected);
            continue;
        }
        ASSERT_TRUE(renderer.ok());
        device->setFaults(faults);
        // Textures, command, encoder and brush buffer are obtained while rendering, so their
        // faults are set after creation and must surface here.
        EXPECT_EQ(failureOf((*renderer)->render(0)), c.expected);
        device->setFaults({});
        EXPECT_TRUE((*renderer)->render(0).ok());
    }
    // Without strokes no brush buffer is needed.
    DeviceFaults noBuffers;
    // This is the fault that stops the renderer in the table above. Here it is present from the
    // start and must make no difference, because the stroke list is empty.
    noBuffers.refuseDataBuffers = true;
    auto renderer =
        CorrectionRenderer::create(ComputeDevice::create(noBuffers), kStageWidth, kStageHeight, {});
    ASSERT_TRUE(renderer.ok());
    EXPECT_TRUE((*renderer)->render(0).ok());
}

TEST(GpuStageRefusals, ColourConverter) {
    DeviceFaults faults;
    // The pool is made together with the converter, so this fault has to be in the device at
    // creation. Single buffers are taken from the pool during convert, so their fault is set
    // later, on a working converter.
    faults.poolStatus = -6662;
    EXPECT_EQ(failureOf(GPUColorConverter::create(ComputeDevice::create(faults), kStageWidth, kStageHeight)),
              "The SDR Metal pixel buffer pool could not be created: -6662.");

    auto device = ComputeDevice::create();
    auto converter = GPUColorConverter::create(device, kStageWidth, kStageHeight);
    ASSERT_TRUE(converter.ok());
    Frame frame;
    // Clears the pool status first, so that the buffer status is the one fault in force.
    faults = {};
    faults.bufferStatus = -6663;
    device->setFaults(faults);
    EXPECT_EQ(failureOf((*converter)->convert(frame.x420)),
              "The SDR Metal pixel buffer could not be allocated: -6663.");
    device->setFaults({});
    EXPECT_TRUE((*converter)->convert(frame.x420).ok());
}

}  // namespace
}  // namespace kiv::cutout
