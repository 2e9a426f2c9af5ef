#pragma once
// The compute device: the processor that the cut-out stages share. Kernels are registered on it by
// name and run from a command queue, one at a time, as parallel loops over rows on the compute
// thread pool; each command runs synchronously and ends with a completion status. Pixel buffers
// are mapped as typed views of their own memory, never copied.
//
// DeviceFaults let in-process tests reach every refusal a caller has to handle: no queue, a missing
// kernel, a mapping or an allocation that fails with a status, a command that fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::compute {

// A 16-bit IEEE half float, as stored in 'L00h' planes.
struct Half {
    uint16_t bits = 0;
};
// Exact.
float widen(Half value);
// Rounds to nearest, ties to even; out-of-range values become infinities, NaN stays NaN.
Half narrow(float value);

// One 'BGRA' pixel.
struct BGRA8 {
    uint8_t b = 0, g = 0, r = 0, a = 0;
};

// The pixel format whose samples a view of T reads.
template <class T>
struct PlaneFormat;
template <>
struct PlaneFormat<BGRA8> {
    static constexpr media::PixelFormat value = media::PixelFormat::bgra;
};
template <>
struct PlaneFormat<float> {
    static constexpr media::PixelFormat value = media::PixelFormat::l00f;
};
template <>
struct PlaneFormat<Half> {
    static constexpr media::PixelFormat value = media::PixelFormat::l00h;
};

// A typed view of plane 0 of a one-plane pixel buffer. It does not keep the buffer alive.
template <class T>
class PlaneView {
  public:
    // Nothing unless the buffer's format is T's.
    static std::optional<PlaneView> of(const media::PixelBuffer& buffer) {
        if (buffer.pixelFormat() != PlaneFormat<T>::value || buffer.planeCount() != 1) return std::nullopt;
        return PlaneView(buffer.baseAddress(0), buffer.width(), buffer.height(), buffer.bytesPerRow(0));
    }
    PlaneView() = default;
    PlaneView(uint8_t* base, int32_t width, int32_t height, size_t bytesPerRow)
        : base_(base), width_(width), height_(height), bytesPerRow_(bytesPerRow) {}
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    T* row(int32_t y) const { return reinterpret_cast<T*>(base_ + size_t(y) * bytesPerRow_); }
    T& at(int32_t x, int32_t y) const { return row(y)[x]; }
    const uint8_t* data() const { return base_; }

  private:
    uint8_t* base_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    size_t bytesPerRow_ = 0;
};

// Statuses of the device's own refusals, reported as numbers like any platform status.
inline constexpr int32_t kStatusAllocationFailed = -12;
inline constexpr int32_t kStatusInvalidPixelFormat = -22;

// Faults a test injects; a default-constructed value injects none.
struct DeviceFaults {
    bool noCommandQueue = false;
    std::vector<std::string> missingKernels;    // lookups of these names find nothing
    std::optional<int32_t> textureCacheStatus;  // making a texture cache fails with this status
    // Mapping a buffer fails with this status; 0 is a success that yields no view.
    std::optional<int32_t> mapStatus;
    std::optional<int32_t> poolStatus;    // making a pixel buffer pool fails with this status
    int32_t poolsBeforeFault = 0;         // ... once the device has made this many pools
    std::optional<int32_t> bufferStatus;  // taking a buffer from a pool fails with this status
    bool refusePlanes = false;            // device planes cannot be allocated
    bool refuseDataBuffers = false;       // data buffers cannot be allocated
    bool noCommandBuffer = false;
    bool noEncoder = false;
    // Every committed command fails, with the given text or with none.
    std::optional<std::optional<std::string>> commandFailure;
};

// A kernel: a body over a band of rows [firstRow, endRow) with the arguments of one dispatch.
class Kernel {
  public:
    template <class Arguments>
    static Kernel make(std::string name, std::function<void(const Arguments&, int32_t, int32_t)> body) {
        Kernel kernel;
        kernel.name_ = std::move(name);
        kernel.argumentType_ = typeid(Arguments);
        kernel.body_ = [body = std::move(body)](const void* arguments, int32_t first, int32_t end) {
            body(*static_cast<const Arguments*>(arguments), first, end);
        };
        return kernel;
    }
    const std::string& name() const { return name_; }

  private:
    friend class CommandBuffer;
    Kernel() = default;
    std::string name_;
    std::type_index argumentType_ = typeid(void);
    std::function<void(const void*, int32_t, int32_t)> body_;
};

// How a command ended.
struct CommandStatus {
    bool completed = true;
    std::optional<foundation::Error> error;  // only when not completed, and only if known
};

class ComputeDevice;

// Kernels encoded one after another, run in that order when committed.
class CommandBuffer {
  public:
    // Adds one dispatch of `kernel` over `rows` rows (workPerRow: a rough cost of one row, which
    // decides how widely it is shared). False when no encoder can be made (or the arguments are not
    // the kernel's).
    template <class Arguments>
    bool encode(const Kernel& kernel, Arguments arguments, int32_t rows, int64_t workPerRow) {
        if (kernel.argumentType_ != std::type_index(typeid(Arguments)) || !encoderAvailable()) return false;
        auto held = std::make_shared<Arguments>(std::move(arguments));
        dispatches_.push_back(
            Dispatch{kernel.body_, std::shared_ptr<const void>(held, held.get()), rows, workPerRow});
        return true;
    }
    // Runs every dispatch, each a parallel loop that has finished before the next starts, and
    // returns once all are done.
    CommandStatus commitAndWait();

  private:
    friend class CommandQueue;
    explicit CommandBuffer(std::shared_ptr<ComputeDevice> device) : device_(std::move(device)) {}
    bool encoderAvailable() const;
    struct Dispatch {
        std::function<void(const void*, int32_t, int32_t)> body;
        std::shared_ptr<const void> arguments;
        int32_t rows;
        int64_t workPerRow;
    };
    std::shared_ptr<ComputeDevice> device_;
    std::vector<Dispatch> dispatches_;
};

class CommandQueue {
  public:
    // Nothing when the device gives no command buffer.
    std::optional<CommandBuffer> makeCommandBuffer();

  private:
    friend class ComputeDevice;
    explicit CommandQueue(std::shared_ptr<ComputeDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<ComputeDevice> device_;
};

// Maps pixel buffers of the device as typed views.
class TextureCache {
  public:
    // A view of plane 0 of `buffer`, whose format must be T's; the error is the status (0 when the
    // mapping succeeded but gave no view).
    template <class T>
    foundation::Expected<PlaneView<T>, int32_t> map(const media::PixelBuffer& buffer) const {
        if (auto status = mapStatus()) return *status;
        auto view = PlaneView<T>::of(buffer);
        if (!view) return kStatusInvalidPixelFormat;
        return *view;
    }

  private:
    friend class ComputeDevice;
    explicit TextureCache(std::shared_ptr<ComputeDevice> device) : device_(std::move(device)) {}
    std::optional<int32_t> mapStatus() const;
    std::shared_ptr<ComputeDevice> device_;
};

class ComputeDevice : public std::enable_shared_from_this<ComputeDevice> {
  public:
    static constexpr std::string_view kName = "CPU compute device";
    static constexpr uint64_t kRegistryID = 0x4B49'5643'5055'0001ULL;

    // The device every stage of a process shares.
    static std::shared_ptr<ComputeDevice> systemDefault();
    // A device of its own, with faults injected (for tests).
    static std::shared_ptr<ComputeDevice> create(DeviceFaults faults = {});

    std::string name() const { return std::string(kName); }
    uint64_t registryID() const { return kRegistryID; }

    DeviceFaults faults() const;
    void setFaults(DeviceFaults faults);

    // Nothing when the device gives no queue.
    std::optional<CommandQueue> makeCommandQueue();
    // Registers (or replaces) a kernel under its name.
    void registerKernel(Kernel kernel);
    // Nothing when no kernel has that name.
    std::optional<Kernel> kernel(std::string_view name) const;
    // The same, failing with a sentence that names the kernel.
    foundation::Result<Kernel> requireKernel(std::string_view name) const;

    foundation::Expected<TextureCache, int32_t> makeTextureCache();
    foundation::Expected<media::PixelBufferPool, int32_t> makePixelBufferPool(
        const media::PixelBufferPoolOptions& options);
    foundation::Expected<media::PixelBuffer, int32_t> makeBuffer(media::PixelBufferPool& pool);
    // A plane that only the device's kernels use (a render target); nothing when it cannot be made.
    std::optional<media::PixelBuffer> makePlane(int32_t width, int32_t height, media::PixelFormat format);
    // A copy of `data` that kernels read; nothing when it cannot be allocated.
    template <class T>
    std::optional<std::shared_ptr<const std::vector<T>>> makeDataBuffer(std::span<const T> data) {
        if (faults().refuseDataBuffers) return std::nullopt;
        return std::make_shared<const std::vector<T>>(data.begin(), data.end());
    }

    // Zeroed storage of `count` elements that the device's kernels and the model runner share;
    // nothing when it cannot be allocated.
    template <class T>
    std::optional<std::vector<T>> makeStorage(size_t count) {
        if (faults().refuseDataBuffers) return std::nullopt;
        try {
            return std::vector<T>(count);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }

  private:
    explicit ComputeDevice(DeviceFaults faults) : faults_(std::move(faults)) {}
    mutable std::mutex lock_;
    DeviceFaults faults_;
    int32_t poolsMade_ = 0;
    std::unordered_map<std::string, Kernel> kernels_;
};

}  // namespace kiv::compute
