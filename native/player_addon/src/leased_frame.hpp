#pragma once
// One decoded frame held as the library's lease, with the library reference that keeps the lease's
// functions loaded. The worker makes it for a good frame; the JavaScript thread turns it into a
// NativeFrameLease object, which owns it until the object is collected.
#include <cstdint>
#include <utility>

#include "native_video_library.hpp"

namespace kiv::player_addon {

class LeasedFrame {
  public:
    LeasedFrame(VideoLease lease, LibraryReference library, SurfaceRef surface, double timestampUs,
                int32_t width, int32_t height)
        : lease_(lease),
          library_(std::move(library)),
          surface_(surface),
          timestampUs_(timestampUs),
          width_(width),
          height_(height) {}
    LeasedFrame(LeasedFrame&& other) noexcept
        : lease_(std::exchange(other.lease_, nullptr)),
          library_(std::move(other.library_)),
          surface_(other.surface_),
          timestampUs_(other.timestampUs_),
          width_(other.width_),
          height_(other.height_) {}
    LeasedFrame& operator=(LeasedFrame&&) = delete;
    // The lease goes back before the library reference: the last reference may unload the code
    // that releases it.
    ~LeasedFrame() { release(); }

    // Gives the lease back to the library; later calls do nothing. The library reference stays.
    void release() {
        if (VideoLease lease = std::exchange(lease_, nullptr)) library_->releaseFrame(lease);
    }
    bool isReleased() const { return lease_ == nullptr; }

    // Borrowed from the lease: valid only while the lease is held.
    SurfaceRef surface() const { return surface_; }
    double timestampUs() const { return timestampUs_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

  private:
    VideoLease lease_;
    LibraryReference library_;
    SurfaceRef surface_;
    double timestampUs_;
    int32_t width_;
    int32_t height_;
};

}  // namespace kiv::player_addon
