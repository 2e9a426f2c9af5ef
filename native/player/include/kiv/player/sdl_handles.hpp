#pragma once
// One owner for each SDL resource the player holds.
#include <SDL2/SDL.h>

#include <memory>

namespace kiv::player {

// Shared: the GPU surface keeps the window alive as long as it draws into it.
using WindowHandle = std::shared_ptr<SDL_Window>;
inline WindowHandle adoptWindow(SDL_Window* window) {
    return WindowHandle(window, &SDL_DestroyWindow);
}

struct GlContextDeleter {
    void operator()(void* context) const { SDL_GL_DeleteContext(context); }
};
using GlContextHandle = std::unique_ptr<void, GlContextDeleter>;

}  // namespace kiv::player
