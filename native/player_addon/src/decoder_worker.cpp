#include "decoder_worker.hpp"

#include <pthread.h>

#include <cmath>
#include <system_error>
#include <thread>

#include "utf8_text.hpp"

namespace kiv::player_addon {
namespace {

// Thread names hold at most 15 bytes on Linux.
constexpr const char* kWorkerThreadName = "kiv-video-frame";

// An error text the library hands over, freed with the library's own function exactly once,
// whatever path the call takes.
class LibraryErrorText {
  public:
    explicit LibraryErrorText(const NativeVideoLibrary& library) : library_(library) {}
    LibraryErrorText(const LibraryErrorText&) = delete;
    LibraryErrorText& operator=(const LibraryErrorText&) = delete;
    ~LibraryErrorText() { library_.freeError(text_); }

    char** out() { return &text_; }
    // The text, or the fallback when the library gave none.
    std::string message(std::string_view fallback) const {
        return text_ ? textFromBytes(text_) : std::string(fallback);
    }

  private:
    const NativeVideoLibrary& library_;
    char* text_ = nullptr;
};

// One request's outcome; no exception leaves the worker thread.
FrameOutcome serve(NativeVideoSource& source, const std::string& sourcePath, double seconds) noexcept {
    try {
        return source.frameAt(sourcePath, seconds);
    } catch (...) {
        return errorFromException(std::current_exception());
    }
}

void decoderWorker(LibraryReference library, std::string sourcePath, FrameRequestQueue::Receiver requests) {
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    NativeVideoSource source(std::move(library));
    while (std::optional<FrameRequest> request = requests.receive()) {
        if (!request->deferred) break;
        request->deferred->settle(serve(source, sourcePath, request->seconds));
    }
    // The video closes before the worker's library reference goes with the source.
    source.close();
}

}  // namespace

AddonStatus NativeVideoSource::open(const std::string& sourcePath) {
    if (sourcePath.find('\0') != std::string::npos) {
        return invalidArg("The native video source path contains an invalid null byte.");
    }
    LibraryErrorText error(*library_);
    VideoHandle handle = library_->open(sourcePath.c_str(), error.out());
    if (!handle) return genericFailure(error.message("Unable to open native video source."));
    handle_ = handle;
    return {};
}

FrameOutcome NativeVideoSource::frameAt(const std::string& sourcePath, double seconds) {
    if (!handle_) {
        if (AddonStatus opened = open(sourcePath); !opened) return opened.error();
    }
    LibraryReference library = library_;
    SurfaceRef surface = nullptr;
    VideoLease lease = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    double timestampUs = 0;
    LibraryErrorText error(*library);
    const int32_t result =
        library->frame(*handle_, seconds, &surface, &lease, &width, &height, &timestampUs, error.out());
    // Whatever else the call reports, a lease it returned is ours to give back.
    LeasedFrame frame(lease, std::move(library), surface, timestampUs, width, height);
    const bool good =
        result == 0 && surface && lease && width >= 1 && height >= 1 && std::isfinite(timestampUs);
    if (!good) {
        frame.release();
        return genericFailure(error.message("Unable to decode native video frame."));
    }
    return frame;
}

void NativeVideoSource::close() {
    if (done_) return;
    done_ = true;
    if (handle_) library_->close(*std::exchange(handle_, std::nullopt));
}

AddonStatus startDecoderWorker(LibraryReference library, std::string sourcePath,
                               FrameRequestQueue::Receiver requests) {
    try {
        std::thread(decoderWorker, std::move(library), std::move(sourcePath), std::move(requests)).detach();
    } catch (const std::system_error& failure) {
        return genericFailure("Unable to start the native video decoder: " + failure.code().message());
    }
    return {};
}

}  // namespace kiv::player_addon
