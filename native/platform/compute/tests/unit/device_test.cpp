/*
 * Tests the half-precision conversions and the compute device, from kernel registration through
 * mapped buffers and command buffers to the result. The device tests share one small kernel, made
 * by fillKernel, whose arguments travel in a Fill. One test follows the working path and checks
 * the pixels. The other injects faults step by step and expects each call to refuse in its own
 * way, with objects made between the faults because later steps need them.
 */
#include "kiv/compute/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace kiv::compute {
namespace {

// Checks chosen values against their bit patterns, then sends every finite half through float and
// back. Comparing bits, not values, tells -0 from 0.
TEST(Half, NarrowsToNearestEvenAndWidensExactly) {
    struct Case {
        float value;
        uint16_t bits;
    };
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {0.5f, 0x3800},
        {-2.0f, 0xC000},
        {0.6f, 0x38CD},                   // 0.60009765625, the nearer of its two neighbours
        {1.0f + 1.0f / 2048, 0x3C00},     // a tie: to the even mantissa
        {1.0f + 3.0f / 2048, 0x3C02},     // a tie: to the even mantissa, upwards
        {65504.0f, 0x7BFF},               // the largest half
        {65520.0f, 0x7C00},               // rounds to infinity
        {std::ldexp(1.0f, -24), 0x0001},  // the smallest subnormal
        {std::ldexp(1.0f, -26), 0x0000},  // below half of it
        {std::ldexp(1.0f, -14), 0x0400},  // the smallest normal
    };
    for (const Case& c : cases) {
        EXPECT_EQ(narrow(c.value).bits, c.bits) << c.value;
        // Skips patterns with all exponent bits set, which are infinities and NaNs; those are
        // checked separately below.
        if ((c.bits & 0x7C00) != 0x7C00) {
            EXPECT_EQ(narrow(widen(Half{c.bits})).bits, c.bits) << c.value;
        }
    }
    EXPECT_TRUE(std::isnan(widen(narrow(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_TRUE(std::isinf(widen(Half{0x7C00})));
    EXPECT_FLOAT_EQ(widen(Half{0x38CD}), 0.60009765625f);
    // Every finite half survives the round trip.
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        if ((bits & 0x7C00) == 0x7C00) continue;
        ASSERT_EQ(narrow(widen(Half{uint16_t(bits)})).bits, bits);
    }
}

// The kernel's arguments. encode is handed one of these, and a value of another type is refused.
struct Fill {
    PlaneView<float> plane;
    float value;
};

Kernel fillKernel() {
    return Kernel::make<Fill>("fill", [](const Fill& a, int32_t first, int32_t end) {
        // Adding, not assigning, lets each dispatch leave its own trace in the plane. The row
        // number in the sum shows up a row that was skipped or run twice.
        for (int32_t y = first; y < end; ++y)
            for (int32_t x = 0; x < a.plane.width(); ++x) a.plane.at(x, y) += a.value + float(y);
    });
}

TEST(ComputeDevice, RunsRegisteredKernelsInOrderOverMappedBuffers) {
    auto device = ComputeDevice::create();
    EXPECT_EQ(device->name(), "CPU compute device");
    EXPECT_EQ(device->registryID(), ComputeDevice::systemDefault()->registryID());
    // A kernel cannot be found by name until it has been registered.
    EXPECT_FALSE(device->kernel("fill"));
    device->registerKernel(fillKernel());
    auto kernel = device->kernel("fill");
    ASSERT_TRUE(kernel);

    auto buffer = media::PixelBuffer::create(300, 400, media::PixelFormat::l00f);
    ASSERT_TRUE(buffer.ok());
    auto cache = device->makeTextureCache();
    ASSERT_TRUE(cache.ok());
    auto view = cache->map<float>(*buffer);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->data(), buffer->baseAddress());  // the buffer's own memory
    // The buffer holds 32-bit floats, so mapping it as Half must fail.
    EXPECT_EQ(cache->map<Half>(*buffer).error(), kStatusInvalidPixelFormat);

    auto queue = device->makeCommandQueue();
    ASSERT_TRUE(queue);
    auto command = queue->makeCommandBuffer();
    ASSERT_TRUE(command);
    // The kernel adds to what is there, so the plane must start from zero.
    for (int32_t y = 0; y < 400; ++y)
        for (int32_t x = 0; x < 300; ++x) view->at(x, y) = 0;
    // The extents go rows first, 400 then 300, the reverse of the order in create.
    ASSERT_TRUE(command->encode(*kernel, Fill{*view, 1}, 400, 300));
    ASSERT_TRUE(command->encode(*kernel, Fill{*view, 2}, 400, 300));
    EXPECT_FALSE(command->encode(*kernel, 5, 400, 300));  // not the kernel's arguments
    const CommandStatus status = command->commitAndWait();
    EXPECT_TRUE(status.completed);
    // The two dispatches add 1 + y and 2 + y, so row 199 ends at 401. The refused third one must
    // leave no mark.
    for (int32_t y : {0, 199, 399})
        for (int32_t x : {0, 150, 299}) EXPECT_EQ(view->at(x, y), 3.0f + 2.0f * float(y));
}

// Walks through the injected faults in rounds. Each setFaults call hands over a whole set, so
// starting from an empty one drops the faults of the round before.
TEST(ComputeDevice, FaultsReachEveryRefusal) {
    auto device = ComputeDevice::create();
    device->registerKernel(fillKernel());
    auto buffer = media::PixelBuffer::create(4, 4, media::PixelFormat::l00f);
    ASSERT_TRUE(buffer.ok());

    DeviceFaults faults;
    faults.noCommandQueue = true;
    faults.missingKernels = {"fill"};
    faults.textureCacheStatus = -6660;
    faults.poolStatus = -6662;
    faults.refusePlanes = true;
    faults.refuseDataBuffers = true;
    device->setFaults(faults);
    EXPECT_FALSE(device->makeCommandQueue());
    EXPECT_FALSE(device->kernel("fill"));
    EXPECT_EQ(device->makeTextureCache().error(), -6660);
    EXPECT_EQ(device->makePixelBufferPool({4, 4, media::PixelFormat::bgra, 0}).error(), -6662);
    EXPECT_FALSE(device->makePlane(4, 4, media::PixelFormat::l00h));
    const float data[] = {1, 2};
    EXPECT_FALSE(device->makeDataBuffer<float>(data));

    // Cleared so that a cache, a pool and a queue can be made; the next round tests faults on
    // objects that already exist.
    device->setFaults({});
    auto cache = device->makeTextureCache();
    ASSERT_TRUE(cache.ok());
    auto pool = device->makePixelBufferPool({4, 4, media::PixelFormat::bgra, 0});
    ASSERT_TRUE(pool.ok());
    auto queue = device->makeCommandQueue();
    ASSERT_TRUE(queue);
    faults = {};
    faults.mapStatus = 0;
    faults.bufferStatus = -6663;
    faults.noCommandBuffer = true;
    device->setFaults(faults);
    // A status of 0 must come back as the error like any other number.
    EXPECT_EQ(cache->map<float>(*buffer).error(), 0);
    EXPECT_EQ(device->makeBuffer(*pool).error(), -6663);
    EXPECT_FALSE(queue->makeCommandBuffer());

    faults = {};
    // Here the command buffer is still created and the map succeeds; only encode refuses.
    faults.noEncoder = true;
    device->setFaults(faults);
    auto command = queue->makeCommandBuffer();
    ASSERT_TRUE(command);
    auto view = cache->map<float>(*buffer);
    ASSERT_TRUE(view.ok());
    EXPECT_FALSE(command->encode(*device->kernel("fill"), Fill{*view, 1}, 4, 4));

    // A failing command runs nothing and says why, when it can.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>("The device was lost."), std::optional<std::string>()}) {
        // Drops the previous round's fault, without which encode would already fail and the commit
        // would not be reached.
        faults = {};
        device->setFaults(faults);
        auto failing = queue->makeCommandBuffer();
        ASSERT_TRUE(failing);
        view->at(0, 0) = 0;
        ASSERT_TRUE(failing->encode(*device->kernel("fill"), Fill{*view, 1}, 4, 4));
        // Set after encoding, so the failure strikes at the commit. An empty optional still means
        // failure, just without a message.
        faults.commandFailure = text;
        device->setFaults(faults);
        const CommandStatus status = failing->commitAndWait();
        EXPECT_FALSE(status.completed);
        ASSERT_EQ(status.error.has_value(), text.has_value());
        if (text) {
            EXPECT_EQ(status.error->message, *text);
        }
        // Had the kernel run, this pixel would hold 1.
        EXPECT_EQ(view->at(0, 0), 0.0f);
    }
}

}  // namespace
}  // namespace kiv::compute
