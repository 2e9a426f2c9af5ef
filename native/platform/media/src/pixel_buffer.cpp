/*
 * Keeps a picture's planes in one shared memory mapping, with colour tags beside them, and reuses
 * that memory through a pool. Single buffers and pools both get their storage from makeStorage,
 * which checks the size and format and lays out the planes. A pooled buffer is a shared pointer
 * whose deleter hands the storage back when the last holder lets go. Tags are guarded by a lock in
 * the storage, the free list and the count by one in the pool.
 */
#include "kiv/media/pixel_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kiv::media {
using foundation::Error;
using foundation::Result;

namespace detail {

template <class T>
struct Tag {
    std::optional<T> value;
    AttachmentMode mode = AttachmentMode::shouldNotPropagate;
};

// Geometry and surface are settled in makeStorage and read without a lock afterwards;
// attachmentLock guards the three tags.
struct PixelStorage {
    int32_t width = 0;
    int32_t height = 0;
    PixelFormat format = PixelFormat::bgra;
    std::vector<PlaneLayout> planes;
    size_t dataSize = 0;
    std::shared_ptr<SharedSurface> surface;

    mutable std::mutex attachmentLock;
    Tag<ColorPrimaries> primaries;
    Tag<TransferFunction> transfer;
    Tag<YCbCrMatrix> matrix;
};

}  // namespace detail

namespace {

constexpr int32_t kMaximumSide = 32768;

size_t alignUp(size_t value) {
    // Rounds up to a multiple of the alignment: if that were 64, 1918 would give 1981 / 64 = 30,
    // times 64 = 1920.
    return (value + kBytesPerRowAlignment - 1) / kBytesPerRowAlignment * kBytesPerRowAlignment;
}

Result<std::unique_ptr<detail::PixelStorage>> makeStorage(int32_t width, int32_t height, PixelFormat format) {
    if (width <= 0 || height <= 0 || width > kMaximumSide || height > kMaximumSide) {
        return Error{"A pixel buffer of " + std::to_string(width) + " by " + std::to_string(height) +
                     " pixels is not supported."};
    }
    // The last branch of the layout below takes whatever is left, which this check narrows to
    // x420; a new format needs a place in both.
    if (format != PixelFormat::bgra && format != PixelFormat::x420 && format != PixelFormat::l00f &&
        format != PixelFormat::l00h && format != PixelFormat::yuv420v && format != PixelFormat::yuv420f &&
        format != PixelFormat::y420 && format != PixelFormat::f420) {
        return Error{"The pixel format is not supported for pixel buffers."};
    }
    auto storage = std::make_unique<detail::PixelStorage>();
    storage->width = width;
    storage->height = height;
    storage->format = format;
    size_t offset = 0;
    // Planes lie one after another, row padding included. With rows aligned to 64, a 5 by 3
    // yuv420v picture has 3 luma rows of 64 bytes, then 2 rows of 3 pairs at offset 192, 320 bytes
    // in all.
    auto addPlane = [&](int32_t samples, int32_t rows, size_t bytesPerSample) {
        const size_t bytesPerRow = alignUp(size_t(samples) * bytesPerSample);
        storage->planes.push_back(PlaneLayout{samples, rows, bytesPerRow, offset});
        offset += bytesPerRow * size_t(rows);
    };
    if (format == PixelFormat::bgra || format == PixelFormat::l00f) {
        addPlane(width, height, 4);
    } else if (format == PixelFormat::l00h) {
        addPlane(width, height, 2);
    } else if (format == PixelFormat::yuv420v || format == PixelFormat::yuv420f) {
        addPlane(width, height, 1);
        // One Cb/Cr pair of bytes for every 2x2 block of luma, odd sizes rounded up.
        addPlane((width + 1) / 2, (height + 1) / 2, 2);
    } else if (format == PixelFormat::y420 || format == PixelFormat::f420) {
        addPlane(width, height, 1);
        addPlane((width + 1) / 2, (height + 1) / 2, 1);
        addPlane((width + 1) / 2, (height + 1) / 2, 1);
    } else {
        addPlane(width, height, 2);
        // One Cb/Cr pair of 16-bit samples for every 2x2 block of luma, odd sizes rounded up.
        addPlane((width + 1) / 2, (height + 1) / 2, 4);
    }
    storage->dataSize = offset;
    auto surface = SharedSurface::create(offset);
    if (!surface) return surface.error();
    storage->surface = std::move(*surface);
    return storage;
}

template <class T>
void setTag(detail::Tag<T>& tag, const std::optional<T>& value, AttachmentMode mode) {
    // A missing value leaves the earlier tag and its mode in place; clearing takes
    // removeAllAttachments().
    if (!value) return;
    tag.value = value;
    tag.mode = mode;
}

}  // namespace

// --- SharedSurface ---

void SharedSurface::Unmap::operator()(uint8_t* address) const {
    ::munmap(address, size);
}

Result<std::shared_ptr<SharedSurface>> SharedSurface::create(size_t size) {
    // IDs start at 1 and differ within the process until the 32-bit counter wraps; relaxed order
    // is enough, as only distinctness matters.
    static std::atomic<uint32_t> nextID{1};
    if (size == 0) return Error{"A surface needs at least one byte."};
    std::shared_ptr<SharedSurface> surface(new SharedSurface());
    surface->fd_.reset(::memfd_create("kiv-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!surface->fd_)
        return Error{std::string("A surface could not be created: ") + std::strerror(errno) + "."};
    // A new memfd is empty, and touching mapped pages past its end raises SIGBUS, so it gets its
    // size before use. The added bytes read as zero.
    if (::ftruncate(surface->fd_.get(), off_t(size)) != 0) {
        return Error{std::string("A surface could not be sized: ") + std::strerror(errno) + "."};
    }
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, surface->fd_.get(), 0);
    if (address == MAP_FAILED)
        return Error{std::string("A surface could not be mapped: ") + std::strerror(errno) + "."};
    // munmap needs the length, so the deleter carries it.
    surface->mapping_ = std::unique_ptr<uint8_t, Unmap>(static_cast<uint8_t*>(address), Unmap{size});
    surface->size_ = size;
    surface->id_ = nextID.fetch_add(1, std::memory_order_relaxed);
    return surface;
}

// --- PixelBuffer ---

Result<PixelBuffer> PixelBuffer::create(int32_t width, int32_t height, PixelFormat format) {
    auto storage = makeStorage(width, height, format);
    if (!storage) return storage.error();
    return PixelBuffer(std::shared_ptr<detail::PixelStorage>(std::move(*storage)));
}

int32_t PixelBuffer::width() const {
    return storage_->width;
}
int32_t PixelBuffer::height() const {
    return storage_->height;
}
PixelFormat PixelBuffer::pixelFormat() const {
    return storage_->format;
}
size_t PixelBuffer::planeCount() const {
    return storage_->planes.size();
}
const PlaneLayout& PixelBuffer::plane(size_t index) const {
    // at() throws std::out_of_range for an index past the last plane, and baseAddress() inherits
    // that.
    return storage_->planes.at(index);
}
uint8_t* PixelBuffer::baseAddress(size_t planeIndex) const {
    return storage_->surface->data() + plane(planeIndex).offset;
}
size_t PixelBuffer::dataSize() const {
    return storage_->dataSize;
}
const SharedSurface& PixelBuffer::surface() const {
    return *storage_->surface;
}

void PixelBuffer::setAttachments(const ColorAttachments& attachments, AttachmentMode mode) {
    // One lock over all three, so a reader does not see half of the change.
    std::lock_guard lock(storage_->attachmentLock);
    setTag(storage_->primaries, attachments.colorPrimaries, mode);
    setTag(storage_->transfer, attachments.transferFunction, mode);
    setTag(storage_->matrix, attachments.yCbCrMatrix, mode);
}

void PixelBuffer::removeAllAttachments() {
    std::lock_guard lock(storage_->attachmentLock);
    storage_->primaries = {};
    storage_->transfer = {};
    storage_->matrix = {};
}

ColorAttachments PixelBuffer::attachments() const {
    std::lock_guard lock(storage_->attachmentLock);
    return ColorAttachments{storage_->primaries.value, storage_->transfer.value, storage_->matrix.value};
}

ColorAttachments PixelBuffer::propagatedAttachments() const {
    std::lock_guard lock(storage_->attachmentLock);
    auto pick = [](const auto& tag) {
        // A tag set with another mode comes out empty, as if it had not been set.
        return tag.mode == AttachmentMode::shouldPropagate ? tag.value : decltype(tag.value){};
    };
    return ColorAttachments{pick(storage_->primaries), pick(storage_->transfer), pick(storage_->matrix)};
}

// --- PixelBufferPool ---

struct PixelBufferPool::State : std::enable_shared_from_this<PixelBufferPool::State> {
    PixelBufferPoolOptions options;
    mutable std::mutex lock;
    std::vector<std::unique_ptr<detail::PixelStorage>> free;
    // Buffers handed out or being made; those in free are not counted.
    size_t inUse = 0;

    void recycle(std::unique_ptr<detail::PixelStorage> storage) {
        // The last holder is gone, so the tags are cleared without attachmentLock; the next user
        // starts untagged.
        storage->primaries = {};
        storage->transfer = {};
        storage->matrix = {};
        std::lock_guard guard(lock);
        --inUse;
        // 0 means no limit. With a limit of 2, a buffer coming back to two free ones is let go.
        if (options.maximumFreeBufferCount != 0 && free.size() >= options.maximumFreeBufferCount) {
            // Unmapped after the lock is let go (storage is destroyed after the guard).
            return;
        }
        free.push_back(std::move(storage));
    }
};

Result<PixelBufferPool> PixelBufferPool::create(const PixelBufferPoolOptions& options) {
    // Checks the size and format once, with the same refusals as a single buffer.
    auto probe = makeStorage(options.width, options.height, options.format);
    if (!probe) return probe.error();
    auto state = std::make_shared<State>();
    state->options = options;
    // The probe becomes the first free buffer, so the first makeBuffer() needs no new surface.
    state->free.push_back(std::move(*probe));
    return PixelBufferPool(std::move(state));
}

Result<PixelBuffer> PixelBufferPool::makeBuffer() {
    std::unique_ptr<detail::PixelStorage> storage;
    {
        std::lock_guard guard(state_->lock);
        if (state_->options.maximumBufferCount != 0 && state_->inUse >= state_->options.maximumBufferCount) {
            return Error{"The pixel buffer pool has no free buffer."};
        }
        if (!state_->free.empty()) {
            storage = std::move(state_->free.back());
            state_->free.pop_back();
        }
        // Reserved before the lock is let go, so that other threads cannot pass the limit while
        // memory is made outside it.
        ++state_->inUse;
    }
    if (!storage) {
        auto made = makeStorage(state_->options.width, state_->options.height, state_->options.format);
        if (!made) {
            std::lock_guard guard(state_->lock);
            // Gives the reservation back, or the pool would lose one place for good.
            --state_->inUse;
            return made.error();
        }
        storage = std::move(*made);
    }
    // Weak, so buffers do not keep the pool alive. Once it is gone, the deleter frees the storage
    // instead of recycling it.
    std::weak_ptr<State> pool = state_;
    // The deleter takes the storage back into a unique_ptr at once, so it is owned at every moment.
    auto release = [pool](detail::PixelStorage* raw) {
        std::unique_ptr<detail::PixelStorage> owned(raw);
        if (auto state = pool.lock()) state->recycle(std::move(owned));
    };
    return PixelBuffer(std::shared_ptr<detail::PixelStorage>(storage.release(), release));
}

const PixelBufferPoolOptions& PixelBufferPool::options() const {
    return state_->options;
}

size_t PixelBufferPool::freeBufferCount() const {
    std::lock_guard guard(state_->lock);
    return state_->free.size();
}

void PixelBufferPool::flush() {
    // Declared before the guard and so destroyed after it: the unmapping happens with the lock
    // free. Buffers in use are untouched and may still come back to the free list later.
    std::vector<std::unique_ptr<detail::PixelStorage>> dropped;
    std::lock_guard guard(state_->lock);
    dropped.swap(state_->free);
}

}  // namespace kiv::media
