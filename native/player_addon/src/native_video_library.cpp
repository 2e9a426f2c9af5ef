#include "native_video_library.hpp"

#include <dlfcn.h>

#include <string>

#include "utf8_text.hpp"

namespace kiv::player_addon {
namespace {

// dlerror() text, taken once (reading it clears it), or the fallback when there is none.
std::string loaderError(std::string_view fallback) {
    const char* text = dlerror();
    return text ? textFromBytes(text) : std::string(fallback);
}

template <class Function>
bool lookUp(void* handle, const char* name, Function& function) {
    void* symbol = dlsym(handle, name);
    if (!symbol) return false;
    function = reinterpret_cast<Function>(symbol);
    return true;
}

}  // namespace

void NativeVideoLibrary::LoaderHandleCloser::operator()(void* handle) const {
    dlclose(handle);
}

AddonResult<LibraryReference> NativeVideoLibrary::load(std::string_view libraryPath) {
    if (libraryPath.find('\0') != std::string_view::npos) {
        return invalidArg("The native video library path contains an invalid null byte.");
    }
    const std::string path(libraryPath);
    // A stale message from an earlier call must not be taken for this call's.
    dlerror();
    LoaderHandle handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) return genericFailure(loaderError("Unable to load native video library."));

    std::shared_ptr<NativeVideoLibrary> library(new NativeVideoLibrary());
    // The order of the look-ups decides which missing symbol the loader's text names.
    const bool complete = lookUp(handle.get(), "kiv_video_open", library->open_) &&
                          lookUp(handle.get(), "kiv_video_frame", library->frame_) &&
                          lookUp(handle.get(), "kiv_video_close", library->close_) &&
                          lookUp(handle.get(), "kiv_video_release_frame", library->releaseFrame_) &&
                          lookUp(handle.get(), "kiv_video_free_error", library->freeError_);
    if (!complete) {
        // Read the text before the handle closes: dlclose may replace it.
        AddonError error = genericFailure(loaderError("Native video library is missing a required symbol."));
        handle.reset();
        return error;
    }
    library->loaderHandle_ = std::move(handle);
    return LibraryReference(std::move(library));
}

}  // namespace kiv::player_addon
