#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kiv/foundation/json.hpp"
#include "kiv/media/ffmpeg_log.hpp"
#include "kiv/video_frames/frames_c_interface.hpp"
#include "kiv_video_frames.h"

using kiv::video_frames::NativeFrameReader;

// A handle is a counted reference to a reader: the caller's, and one for each request in progress,
// so a close during a request takes effect when the request ends.
struct kiv_video_reader {
    std::atomic<long> references{1};
    std::shared_ptr<NativeFrameReader> reader;
};

struct kiv_surface {
    kiv::media::PixelBuffer buffer;
};

// One frame handed out; holding the buffer keeps its surface alive.
struct kiv_video_frame_lease {
    kiv_surface surface;
};

namespace kiv::video_frames {
namespace {

std::mutex hooksLock;
FramesInterfaceHooks& hooks() {
    // Never destroyed, like the library's other process-wide objects.
    static FramesInterfaceHooks* const kInstance = new FramesInterfaceHooks();
    return *kInstance;
}

FramesInterfaceHooks currentHooks() {
    std::lock_guard guard(hooksLock);
    return hooks();
}

void release(kiv_video_reader* handle) {
    if (handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

// The reference a request holds on its handle for the length of the call.
class RequestReference {
  public:
    explicit RequestReference(kiv_video_reader* handle) : handle_(handle) {
        handle_->references.fetch_add(1, std::memory_order_relaxed);
    }
    ~RequestReference() { release(handle_); }
    RequestReference(const RequestReference&) = delete;
    RequestReference& operator=(const RequestReference&) = delete;

  private:
    kiv_video_reader* handle_;
};

void store(char** outError, const std::string& text) {
    if (outError) *outError = copyErrorText(text);
}

const char* const kUnexpected = "The native video library ran out of memory.";

}  // namespace

char* copyErrorText(const std::string& text) {
    // Plain C memory and no allocation that could throw: this also runs while an exception is
    // being turned into a text. The text is handed out as UTF-8: a zero byte, and every byte that
    // begins no well-formed sequence (a file name's raw bytes), becomes U+FFFD.
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    char* copy = static_cast<char*>(std::malloc(text.size() * 3 + 1));
    if (!copy) return nullptr;
    char* out = copy;
    for (size_t at = 0; at < text.size();) {
        const size_t length = text[at] == '\0' ? 0 : foundation::wellFormedUtf8Length(text, at);
        if (length == 0) {
            std::memcpy(out, kReplacement, 3);
            out += 3;
            ++at;
        } else {
            std::memcpy(out, text.data() + at, length);
            out += length;
            at += length;
        }
    }
    *out = '\0';
    return copy;
}

void setFramesInterfaceHooks(FramesInterfaceHooks replacement) {
    std::lock_guard guard(hooksLock);
    hooks() = std::move(replacement);
}

}  // namespace kiv::video_frames

extern "C" {

kiv_video_handle kiv_video_open(const char* path, char** outError) try {
    if (outError) *outError = nullptr;
    if (!path) {
        kiv::video_frames::store(outError, "A video path is required.");
        return nullptr;
    }
    // A library in the host's process writes nothing on the host's standard error.
    static std::once_flag quiet;
    std::call_once(quiet, kiv::media::silenceFfmpegLog);
    // Opening runs on the calling thread, which the interface may block until it is done.
    auto reader = NativeFrameReader::open(path, kiv::video_frames::currentHooks().environment);
    if (!reader) {
        kiv::video_frames::store(outError, reader.error().errorDescription());
        return nullptr;
    }
    auto* handle = new kiv_video_reader();
    handle->reader = std::move(*reader);
    return handle;
} catch (...) {
    // Nothing but allocation throws here; it must not unwind into a C caller.
    kiv::video_frames::store(outError, kiv::video_frames::kUnexpected);
    return nullptr;
}

int32_t kiv_video_frame(kiv_video_handle handle, double seconds, kiv_surface_ref* outSurface,
                        kiv_video_lease* outLease, int32_t* outWidth, int32_t* outHeight,
                        double* outTimestampUs, char** outError) try {
    if (outSurface) *outSurface = nullptr;
    if (outLease) *outLease = nullptr;
    if (outError) *outError = nullptr;
    // -0 passes (it is not below 0); NaN fails the comparison.
    if (!handle || !outSurface || !outLease || !outWidth || !outHeight || !outTimestampUs ||
        !std::isfinite(seconds) || !(seconds >= 0)) {
        kiv::video_frames::store(outError, "Invalid native video frame arguments.");
        return -1;
    }
    kiv::video_frames::RequestReference request(handle);
    auto frame = handle->reader->frame(seconds);
    if (!frame) {
        kiv::video_frames::store(outError, frame.error().errorDescription());
        return -1;
    }
    const auto hasSurface = kiv::video_frames::currentHooks().hasSurface;
    if (hasSurface && !hasSurface(frame->buffer)) {
        kiv::video_frames::store(outError, "The hardware decoder returned a frame without an IOSurface.");
        return -1;
    }
    const double timestampUs = frame->presentationTime.seconds() * 1000000.0;
    if (!std::isfinite(timestampUs)) {
        kiv::video_frames::store(outError, "The video frame has no valid presentation time.");
        return -1;
    }
    auto* lease = new kiv_video_frame_lease{kiv_surface{frame->buffer}};
    *outSurface = &lease->surface;
    *outLease = lease;
    *outWidth = frame->buffer.width();
    *outHeight = frame->buffer.height();
    *outTimestampUs = timestampUs;
    return 0;
} catch (...) {
    kiv::video_frames::store(outError, kiv::video_frames::kUnexpected);
    return -1;
}

void kiv_video_release_frame(kiv_video_lease lease) {
    delete lease;
}

void kiv_video_close(kiv_video_handle handle) {
    if (handle) kiv::video_frames::release(handle);
}

void kiv_video_free_error(char* error) {
    std::free(error);
}

int kiv_surface_fd(kiv_surface_ref surface) {
    return surface ? surface->buffer.surface().fd() : -1;
}

size_t kiv_surface_size(kiv_surface_ref surface) {
    return surface ? surface->buffer.surface().size() : 0;
}

size_t kiv_surface_bytes_per_row(kiv_surface_ref surface) {
    return surface ? surface->buffer.bytesPerRow() : 0;
}

int32_t kiv_surface_width(kiv_surface_ref surface) {
    return surface ? surface->buffer.width() : 0;
}

int32_t kiv_surface_height(kiv_surface_ref surface) {
    return surface ? surface->buffer.height() : 0;
}

uint32_t kiv_surface_pixel_format(kiv_surface_ref surface) {
    return surface ? uint32_t(surface->buffer.pixelFormat()) : 0;
}

const void* kiv_surface_base_address(kiv_surface_ref surface) {
    return surface ? surface->buffer.baseAddress() : nullptr;
}

uint32_t kiv_surface_id(kiv_surface_ref surface) {
    return surface ? surface->buffer.surfaceID() : 0;
}

}  // extern "C"
