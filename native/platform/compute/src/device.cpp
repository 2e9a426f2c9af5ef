/*
 * Runs registered kernels on the CPU and converts between half and single floats. Work flows from
 * the device to a queue, then to a command buffer that collects dispatches, and commitAndWait
 * hands these one by one to forEachRowBand. Queues, command buffers and texture caches share
 * ownership of the device and ask it for injected faults as they are used. One mutex guards the
 * faults, the kernel table and the pool count; faults() hands out a copy, so no lock is held while
 * kernels run.
 */
#include "kiv/compute/device.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kiv/compute/parallel.hpp"

namespace kiv::compute {

float widen(Half value) {
    const uint32_t sign = uint32_t(value.bits & 0x8000u) << 16;
    const uint32_t exponent = (value.bits >> 10) & 0x1Fu;
    const uint32_t mantissa = value.bits & 0x3FFu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24, exact in a float.
        const float magnitude = std::ldexp(float(mantissa), -24);
        // The sign is applied by negation, which also keeps negative zero: 0x8000 gives -0.0.
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F80'0000u | (mantissa << 13));
    // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00 the exponent 15 becomes
    // 127, which is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

Half narrow(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7FFF'FFFFu;
    if (magnitude > 0x7F80'0000u) return Half{uint16_t(sign | 0x7E00u)};   // NaN
    // 65520 lies halfway between 65504, the largest finite half, and 65536; the tie goes to even,
    // which here means infinity.
    if (magnitude >= 0x477F'F000u) return Half{uint16_t(sign | 0x7C00u)};  // 65520 and beyond
    if (magnitude < 0x3880'0000u) {
        // Below the smallest normal half (2^-14): a subnormal, rounded to nearest even by the FPU.
        const float scaled = std::bit_cast<float>(magnitude) * 16777216.0f;  // x 2^24
        // A value that rounds up to 1024 gives 0x0400, the smallest normal half, so the carry
        // needs no special case. Ties go to even only in the default rounding mode, which
        // nearbyint follows.
        return Half{uint16_t(sign | uint16_t(std::nearbyint(scaled)))};
    }
    // Normal: rebias the exponent and round the 13 dropped mantissa bits to nearest even.
    const uint32_t rebased = magnitude - 0x3800'0000u;
    // Exactly half, 0x1000 in the dropped bits, carries only when the lowest kept bit is odd:
    // 0x1000 + 0x0FFF + 1 = 0x2000, against 0x1FFF when it is even. A carry out of the mantissa
    // correctly raises the exponent.
    const uint32_t roundingBias = 0x0FFFu + ((rebased >> 13) & 1u);
    return Half{uint16_t(sign | ((rebased + roundingBias) >> 13))};
}

// --- CommandBuffer, CommandQueue, TextureCache ---

bool CommandBuffer::encoderAvailable() const {
    return !device_->faults().noEncoder;
}

CommandStatus CommandBuffer::commitAndWait() {
    const DeviceFaults faults = device_->faults();
    // Taking the dispatches out leaves the command buffer empty even when the command fails, so a
    // second commit runs nothing.
    std::vector<Dispatch> dispatches = std::move(dispatches_);
    dispatches_.clear();
    if (faults.commandFailure) {
        CommandStatus failed{false, std::nullopt};
        // The outer optional decides whether the command fails, the inner one whether the failure
        // has a text. No dispatch has run by then, so outputs are untouched.
        if (*faults.commandFailure) failed.error = foundation::Error{**faults.commandFailure};
        return failed;
    }
    for (const Dispatch& dispatch : dispatches) {
        const void* arguments = dispatch.arguments.get();
        forEachRowBand(dispatch.rows, dispatch.workPerRow,
                       [&](int32_t first, int32_t end) { dispatch.body(arguments, first, end); });
    }
    return CommandStatus{};
}

std::optional<CommandBuffer> CommandQueue::makeCommandBuffer() {
    if (device_->faults().noCommandBuffer) return std::nullopt;
    return CommandBuffer(device_);
}

std::optional<int32_t> TextureCache::mapStatus() const {
    // A status of 0 still counts as present, so map() returns it as an error rather than a view.
    return device_->faults().mapStatus;
}

// --- ComputeDevice ---

std::shared_ptr<ComputeDevice> ComputeDevice::systemDefault() {
    // Never destroyed, like the pool its kernels run on.
    static std::shared_ptr<ComputeDevice>* const kDevice =
        new std::shared_ptr<ComputeDevice>(new ComputeDevice(DeviceFaults{}));
    return *kDevice;
}

std::shared_ptr<ComputeDevice> ComputeDevice::create(DeviceFaults faults) {
    return std::shared_ptr<ComputeDevice>(new ComputeDevice(std::move(faults)));
}

DeviceFaults ComputeDevice::faults() const {
    std::lock_guard guard(lock_);
    return faults_;
}

void ComputeDevice::setFaults(DeviceFaults faults) {
    std::lock_guard guard(lock_);
    faults_ = std::move(faults);
}

std::optional<CommandQueue> ComputeDevice::makeCommandQueue() {
    if (faults().noCommandQueue) return std::nullopt;
    // Needs a device already owned by a shared_ptr, which both factories ensure.
    return CommandQueue(shared_from_this());
}

void ComputeDevice::registerKernel(Kernel kernel) {
    std::lock_guard guard(lock_);
    // Copied first, because the kernel that holds the name is moved into the table by the next
    // statement.
    std::string name = kernel.name();
    kernels_.insert_or_assign(std::move(name), std::move(kernel));
}

std::optional<Kernel> ComputeDevice::kernel(std::string_view name) const {
    std::lock_guard guard(lock_);
    if (std::find(faults_.missingKernels.begin(), faults_.missingKernels.end(), name) !=
        faults_.missingKernels.end())
        return std::nullopt;
    auto found = kernels_.find(std::string(name));
    if (found == kernels_.end()) return std::nullopt;
    // The caller gets a copy, so replacing the kernel later does not change one already looked up.
    return found->second;
}

foundation::Result<Kernel> ComputeDevice::requireKernel(std::string_view name) const {
    auto found = kernel(name);
    if (!found)
        return foundation::Error{"The compute device has no kernel named \"" + std::string(name) + "\"."};
    return std::move(*found);
}

foundation::Expected<TextureCache, int32_t> ComputeDevice::makeTextureCache() {
    if (auto status = faults().textureCacheStatus) return *status;
    return TextureCache(shared_from_this());
}

foundation::Expected<media::PixelBufferPool, int32_t> ComputeDevice::makePixelBufferPool(
    const media::PixelBufferPoolOptions& options) {
    {
        std::lock_guard guard(lock_);
        // With poolsBeforeFault at 2, the first two calls pass and the third fails. The count
        // rises before the pool is created, so a failed creation counts too.
        if (faults_.poolStatus && poolsMade_ >= faults_.poolsBeforeFault) return *faults_.poolStatus;
        ++poolsMade_;
    }
    auto pool = media::PixelBufferPool::create(options);
    if (!pool) return kStatusAllocationFailed;
    return std::move(*pool);
}

foundation::Expected<media::PixelBuffer, int32_t> ComputeDevice::makeBuffer(media::PixelBufferPool& pool) {
    if (auto status = faults().bufferStatus) return *status;
    auto buffer = pool.makeBuffer();
    if (!buffer) return kStatusAllocationFailed;
    return std::move(*buffer);
}

std::optional<media::PixelBuffer> ComputeDevice::makePlane(int32_t width, int32_t height,
                                                           media::PixelFormat format) {
    if (faults().refusePlanes) return std::nullopt;
    auto plane = media::PixelBuffer::create(width, height, format);
    if (!plane) return std::nullopt;
    return std::move(*plane);
}

}  // namespace kiv::compute
