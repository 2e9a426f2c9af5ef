#pragma once
// One run-time load of the video-frames library: the loader's handle and its five C functions,
// looked up by name. The addon never links the library; the host names the file it loads.
#include <cstdint>
#include <memory>
#include <string_view>

#include "addon_error.hpp"

namespace kiv::player_addon {

// The library's opaque pointers. Their pointee types are the library's own business; across the
// C interface each is one pointer-sized value.
using VideoHandle = void*;
using VideoLease = void*;
using SurfaceRef = void*;

class NativeVideoLibrary {
  public:
    using OpenFunction = VideoHandle (*)(const char* path, char** outError);
    using FrameFunction = int32_t (*)(VideoHandle handle, double seconds, SurfaceRef* outSurface,
                                      VideoLease* outLease, int32_t* outWidth, int32_t* outHeight,
                                      double* outTimestampUs, char** outError);
    using CloseFunction = void (*)(VideoHandle handle);
    using ReleaseFrameFunction = void (*)(VideoLease lease);
    using FreeErrorFunction = void (*)(char* text);

    // Loads the library at `libraryPath` with one reference for the caller. The record is shared by
    // counted reference (atomic: the last one may go on any thread), and the last one dlcloses it.
    static AddonResult<std::shared_ptr<const NativeVideoLibrary>> load(std::string_view libraryPath);

    VideoHandle open(const char* path, char** outError) const { return open_(path, outError); }
    int32_t frame(VideoHandle handle, double seconds, SurfaceRef* outSurface, VideoLease* outLease,
                  int32_t* outWidth, int32_t* outHeight, double* outTimestampUs, char** outError) const {
        return frame_(handle, seconds, outSurface, outLease, outWidth, outHeight, outTimestampUs, outError);
    }
    void close(VideoHandle handle) const { close_(handle); }
    void releaseFrame(VideoLease lease) const { releaseFrame_(lease); }
    void freeError(char* text) const { freeError_(text); }

  private:
    struct LoaderHandleCloser {
        void operator()(void* handle) const;
    };
    using LoaderHandle = std::unique_ptr<void, LoaderHandleCloser>;

    NativeVideoLibrary() = default;

    LoaderHandle loaderHandle_;
    OpenFunction open_ = nullptr;
    FrameFunction frame_ = nullptr;
    CloseFunction close_ = nullptr;
    ReleaseFrameFunction releaseFrame_ = nullptr;
    FreeErrorFunction freeError_ = nullptr;
};

using LibraryReference = std::shared_ptr<const NativeVideoLibrary>;

}  // namespace kiv::player_addon
