#pragma once
// The worker of one NativeVideoDecoder: every call into the library for that decoder except lease
// releases runs on it, one request at a time, in request order.
#include <optional>
#include <string>

#include "addon_error.hpp"
#include "frame_request.hpp"
#include "native_video_library.hpp"

namespace kiv::player_addon {

// The worker's open video: opened on first use, and again after each failed open.
class NativeVideoSource {
  public:
    explicit NativeVideoSource(LibraryReference library) : library_(std::move(library)) {}
    NativeVideoSource(const NativeVideoSource&) = delete;
    NativeVideoSource& operator=(const NativeVideoSource&) = delete;
    ~NativeVideoSource() { close(); }

    // The frame shown at `seconds`, opening the video first when it is not open.
    FrameOutcome frameAt(const std::string& sourcePath, double seconds);
    // Closes the video once; later calls do nothing.
    void close();

  private:
    AddonStatus open(const std::string& sourcePath);

    std::optional<VideoHandle> handle_;
    LibraryReference library_;
    bool done_ = false;
};

// Starts the detached worker thread; an error when the system cannot start it.
AddonStatus startDecoderWorker(LibraryReference library, std::string sourcePath,
                               FrameRequestQueue::Receiver requests);

}  // namespace kiv::player_addon
