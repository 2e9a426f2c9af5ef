#pragma once
// Pixel buffers backed by shareable surfaces: a memfd mapped into this process, which another
// process (or a GPU upload path) can map by its descriptor. A PixelBuffer is a counted reference:
// copies share the pixels, and the surface goes when the last copy does (or returns to its pool).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media/color.hpp"

namespace kiv::media {

// The four-character codes of the formats.
enum class PixelFormat : uint32_t {
    bgra = 0x42475241,     // 'BGRA': 8-bit blue, green, red, alpha; one plane
    x420 = 0x78343230,     // 'x420': 10-bit 4:2:0 bi-planar, video range; 16-bit little-endian samples
                           // holding the value in their upper 10 bits (luma plane, then Cb/Cr pairs)
    yuv420v = 0x34323076,  // '420v': 8-bit 4:2:0 bi-planar, video range (luma plane, then Cb/Cr pairs)
    yuv420f = 0x34323066,  // '420f': the same in full range
    l00f = 0x4C303066,     // 'L00f': one 32-bit float a pixel (masks); one plane
    l00h = 0x4C303068,     // 'L00h': one 16-bit (IEEE half) float a pixel; one plane
    y420 = 0x79343230,     // 'y420': 8-bit 4:2:0 planar, video range (luma, Cb and Cr planes)
    f420 = 0x66343230,     // 'f420': as 'y420', full range
};

// Rows of every plane start on this boundary.
inline constexpr size_t kBytesPerRowAlignment = 64;

// A memfd-backed, mapped block of memory with a process-unique id.
class SharedSurface {
  public:
    static foundation::Result<std::shared_ptr<SharedSurface>> create(size_t size);
    SharedSurface(const SharedSurface&) = delete;
    SharedSurface& operator=(const SharedSurface&) = delete;

    uint32_t id() const { return id_; }
    // The memfd; map it with MAP_SHARED to see the same pixels.
    int fd() const { return fd_.get(); }
    size_t size() const { return size_; }
    uint8_t* data() const { return mapping_.get(); }

  private:
    struct Unmap {
        size_t size;
        void operator()(uint8_t* address) const;
    };
    SharedSurface() = default;
    foundation::UniqueFd fd_;
    std::unique_ptr<uint8_t, Unmap> mapping_;
    size_t size_ = 0;
    uint32_t id_ = 0;
};

// How an attachment travels to buffers derived from this one (an encoder's or a converter's output).
enum class AttachmentMode : uint8_t { shouldNotPropagate = 0, shouldPropagate = 1 };

struct PlaneLayout {
    int32_t width = 0;   // in samples (for the chroma plane of 'x420', in Cb/Cr pairs)
    int32_t height = 0;  // rows
    size_t bytesPerRow = 0;
    size_t offset = 0;  // from the start of the surface
};

namespace detail {
struct PixelStorage;
}

class PixelBuffer {
  public:
    // Fails for an unsupported size (zero, negative, or beyond 32768 on a side) or when no
    // surface can be made.
    static foundation::Result<PixelBuffer> create(int32_t width, int32_t height, PixelFormat format);

    int32_t width() const;
    int32_t height() const;
    PixelFormat pixelFormat() const;
    size_t planeCount() const;
    const PlaneLayout& plane(size_t index) const;
    size_t bytesPerRow(size_t planeIndex = 0) const { return plane(planeIndex).bytesPerRow; }
    uint8_t* baseAddress(size_t planeIndex = 0) const;
    // Bytes of all planes together.
    size_t dataSize() const;
    const SharedSurface& surface() const;
    uint32_t surfaceID() const { return surface().id(); }

    // Sets the tags present in `attachments` (absent ones are left as they are) with the mode.
    void setAttachments(const ColorAttachments& attachments, AttachmentMode mode);
    void removeAllAttachments();
    ColorAttachments attachments() const;
    // Only the tags set with shouldPropagate.
    ColorAttachments propagatedAttachments() const;

    // Whether both refer to the same pixels.
    bool isSameBuffer(const PixelBuffer& other) const { return storage_ == other.storage_; }
    // The number of PixelBuffer references to these pixels (for tests and diagnostics).
    long referenceCount() const { return storage_.use_count(); }

  private:
    friend class PixelBufferPool;
    explicit PixelBuffer(std::shared_ptr<detail::PixelStorage> storage) : storage_(std::move(storage)) {}
    std::shared_ptr<detail::PixelStorage> storage_;
};

struct PixelBufferPoolOptions {
    int32_t width = 0;
    int32_t height = 0;
    PixelFormat format = PixelFormat::bgra;
    size_t maximumBufferCount = 0;  // 0: no limit
    // Buffers kept for reuse; a buffer returning to a pool that keeps this many is freed. 0: no limit.
    size_t maximumFreeBufferCount = 0;
};

// Recycles the surfaces of buffers of one size and format: a buffer whose last reference goes
// returns to the pool (with its attachments removed) instead of being unmapped. Buffers outliving
// the pool are simply freed. Safe to use from several threads.
class PixelBufferPool {
  public:
    static foundation::Result<PixelBufferPool> create(const PixelBufferPoolOptions& options);

    // Fails when the pool already has its maximum number of buffers in use.
    foundation::Result<PixelBuffer> makeBuffer();
    const PixelBufferPoolOptions& options() const;
    // Buffers waiting for reuse.
    size_t freeBufferCount() const;
    // Frees the buffers waiting for reuse.
    void flush();

    struct State;

  private:
    explicit PixelBufferPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace kiv::media
