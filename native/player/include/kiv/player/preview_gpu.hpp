#pragma once
// Everything that touches the GPU: an OpenGL 3.3 core context on the preview window, one frame texture,
// one reusable upload buffer (a pixel buffer object with rows padded to 256 bytes), and a single
// full-viewport triangle that draws the frame letterboxed. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "kiv/player/frame_queue.hpp"
#include "kiv/player/player_error.hpp"
#include "kiv/player/sdl_handles.hpp"

namespace kiv::player {

// Failures forced for tests through KIV_TEST_PLAYER_GPU (a comma-separated list):
//   "no-adapter", "no-format"         create fails
//   "linear-surface"                  the surface is treated as not sRGB-capable
//   "map-discarded:N", "view:N"       the Nth upload fails (after mapping, for "view")
//   "surface-lost:N", "surface-invalid:N"   the Nth redraw fails to acquire the surface
struct GpuTestHooks {
    bool noAdapter = false;
    bool noFormat = false;
    bool linearSurface = false;
    uint64_t mapDiscardedAt = 0;  // 1-based upload number; 0 for never
    uint64_t viewFailsAt = 0;
    uint64_t surfaceLostAt = 0;  // 1-based redraw number
    uint64_t surfaceInvalidAt = 0;
    static GpuTestHooks fromEnvironment();
};

class PreviewGpu {
  public:
    // The window must be created with SDL_WINDOW_OPENGL after this, so its visual fits the context.
    static void prepareWindowAttributes();

    struct Created;
    // Builds everything for `window` and the video size; also gives the backend name ("opengl").
    static PlayerResult<Created> create(WindowHandle window, uint32_t videoWidth, uint32_t videoHeight,
                                        const GpuTestHooks& hooks = GpuTestHooks::fromEnvironment());
    ~PreviewGpu();
    PreviewGpu(const PreviewGpu&) = delete;
    PreviewGpu& operator=(const PreviewGpu&) = delete;

    // Writes the frame into the upload buffer; it reaches the texture at the next render.
    PlayerStatus upload(const DecodedVideoFrame& frame);
    // A zero side (a minimised window) changes nothing.
    void resize(uint32_t physicalWidth, uint32_t physicalHeight);
    // Copies the upload buffer into the texture and presents one letterboxed frame. Skips (without an
    // error) while the window cannot be seen.
    PlayerStatus render();

    uint32_t paddedBytesPerRow() const { return paddedBytesPerRow_; }
    uint32_t surfaceWidth() const;
    uint32_t surfaceHeight() const;

  private:
    struct State;
    explicit PreviewGpu(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    uint32_t paddedBytesPerRow_ = 0;
};

struct PreviewGpu::Created {
    std::unique_ptr<PreviewGpu> gpu;
    std::string backend;
};

}  // namespace kiv::player
