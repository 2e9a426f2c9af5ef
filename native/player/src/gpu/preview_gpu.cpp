#include "kiv/player/preview_gpu.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gl_objects.hpp"
#include "kiv/player/presentation.hpp"
#include "shader.hpp"

namespace kiv::player {

namespace {

// Both waits on the GPU are bounded, so a stalled driver turns into an error line, not a hang.
constexpr GLuint64 kGpuWaitNanoseconds = 100'000'000;

std::string sdlError() {
    const char* text = SDL_GetError();
    return text && *text ? text : "unknown SDL error";
}

PlayerError glFailure(const std::string& what, GLenum error) {
    return {what + " (OpenGL reported " + gl::errorName(error) + ")", {}};
}

// Blocks until `fence` has passed, for at most 100 ms.
PlayerStatus waitFor(GLsync fence, const char* what) {
    switch (glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, kGpuWaitNanoseconds)) {
        case GL_ALREADY_SIGNALED:
        case GL_CONDITION_SATISFIED:
            return {};
        case GL_TIMEOUT_EXPIRED:
            return PlayerError{std::string("The GPU did not finish ") + what + " within 100 milliseconds",
                               {}};
        default:
            return glFailure(std::string("The GPU could not be waited for while ") + what, gl::takeError());
    }
}

PlayerResult<gl::Shader> compileShader(GLenum stage, const char* source) {
    gl::Shader shader(glCreateShader(stage));
    glShaderSource(shader.get(), 1, &source, nullptr);
    glCompileShader(shader.get());
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader.get(), GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) return shader;
    char log[1024] = {};
    glGetShaderInfoLog(shader.get(), sizeof log, nullptr, log);
    return PlayerError{"The preview shader could not be compiled", {log}};
}

uint64_t hookNumber(std::string_view item, std::string_view name) {
    if (item.substr(0, name.size()) != name || item.size() <= name.size() || item[name.size()] != ':')
        return 0;
    return std::strtoull(std::string(item.substr(name.size() + 1)).c_str(), nullptr, 10);
}

}  // namespace

GpuTestHooks GpuTestHooks::fromEnvironment() {
    GpuTestHooks hooks;
    const char* text = std::getenv("KIV_TEST_PLAYER_GPU");
    if (!text) return hooks;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        hooks.noAdapter |= item == "no-adapter";
        hooks.noFormat |= item == "no-format";
        hooks.linearSurface |= item == "linear-surface";
        if (uint64_t n = hookNumber(item, "map-discarded")) hooks.mapDiscardedAt = n;
        if (uint64_t n = hookNumber(item, "view")) hooks.viewFailsAt = n;
        if (uint64_t n = hookNumber(item, "surface-lost")) hooks.surfaceLostAt = n;
        if (uint64_t n = hookNumber(item, "surface-invalid")) hooks.surfaceInvalidAt = n;
    }
    return hooks;
}

// Declared in the order of creation, so the GL objects go before their context and the context before
// the window it draws into.
struct PreviewGpu::State {
    WindowHandle window;  // the surface's own reference
    GlContextHandle context;
    uint32_t surfaceWidth = 1, surfaceHeight = 1;  // physical pixels
    bool srgbSurface = false;
    gl::Texture texture;
    gl::Buffer uploadBuffer;
    gl::Sampler sampler;
    gl::VertexArray vertexArray;  // the core profile draws only with one bound, even without attributes
    gl::Program pipeline;
    gl::Fence lastSubmission;
    uint32_t videoWidth = 0, videoHeight = 0, paddedBytesPerRow = 0;
    uint64_t uploads = 0, renders = 0;
    GpuTestHooks hooks;

    uint64_t uploadBytes() const { return uint64_t{paddedBytesPerRow} * videoHeight; }
};

void PreviewGpu::prepareWindowAttributes() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 1);
}

namespace {

// A window's drawable size in physical pixels, never below one.
struct SurfaceSize {
    uint32_t width = 1;
    uint32_t height = 1;
};

SurfaceSize drawableSize(SDL_Window* window) {
    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(window, &width, &height);
    return {static_cast<uint32_t>(std::max(width, 1)), static_cast<uint32_t>(std::max(height, 1))};
}

// The context on `window`, made current.
PlayerResult<GlContextHandle> makeContext(SDL_Window* window, const GpuTestHooks& hooks) {
    if (hooks.noAdapter) return PlayerError{"No compatible GPU adapter was found", {"Refused for a test."}};
    GlContextHandle context(SDL_GL_CreateContext(window));
    if (!context) return PlayerError{"No compatible GPU adapter was found", {sdlError()}};
    if (SDL_GL_MakeCurrent(window, context.get()) != 0) {
        return PlayerError{"The OpenGL context could not be made current: " + sdlError(), {}};
    }
    return context;
}

// Whether the current context's back buffer encodes sRGB; an error when it has no colour at all.
PlayerResult<bool> readSurfaceEncoding(const GpuTestHooks& hooks) {
    GLint redBits = 0, encoding = GL_LINEAR;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,
                                          &redBits);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT,
                                          GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING, &encoding);
    gl::takeError();
    if (hooks.noFormat || redBits <= 0) return PlayerError{"The GPU surface has no compatible format", {}};
    return encoding == GL_SRGB && !hooks.linearSurface;
}

PlayerResult<gl::Texture> makeFrameTexture(uint32_t videoWidth, uint32_t videoHeight) {
    GLuint name = 0;
    glGenTextures(1, &name);
    gl::Texture texture(name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, static_cast<GLsizei>(videoWidth),
                 static_cast<GLsizei>(videoHeight), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (GLenum error = gl::takeError()) return glFailure("The frame texture could not be created", error);
    return texture;
}

PlayerResult<gl::Buffer> makeUploadBuffer(uint64_t bytes) {
    GLuint name = 0;
    glGenBuffers(1, &name);
    gl::Buffer buffer(name);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, name);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_DRAW);
    // A new buffer's contents are undefined in OpenGL: start from zeros, so a redraw before the first
    // frame draws transparent black.
    void* initial = glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes),
                                     GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    if (initial) {
        std::memset(initial, 0, bytes);
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (GLenum error = gl::takeError(); error || !initial) {
        return glFailure("The upload buffer could not be created", error);
    }
    return buffer;
}

gl::Sampler makeSampler() {
    GLuint name = 0;
    glGenSamplers(1, &name);
    gl::Sampler sampler(name);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    glSamplerParameterf(name, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(name, GL_TEXTURE_MAX_LOD, 32.0f);
    return sampler;
}

// The linked program, in use, reading the frame from texture unit 0. A surface without sRGB encoding
// gets a fragment shader that encodes itself.
PlayerResult<gl::Program> makePipeline(bool srgbSurface) {
    auto vertex = compileShader(GL_VERTEX_SHADER, shader::kVertex);
    if (!vertex) return vertex.error();
    const std::string fragmentSource = shader::fragment(!srgbSurface);
    auto fragment = compileShader(GL_FRAGMENT_SHADER, fragmentSource.c_str());
    if (!fragment) return fragment.error();
    gl::Program pipeline(glCreateProgram());
    glAttachShader(pipeline.get(), vertex->get());
    glAttachShader(pipeline.get(), fragment->get());
    glLinkProgram(pipeline.get());
    GLint linked = GL_FALSE;
    glGetProgramiv(pipeline.get(), GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        char log[1024] = {};
        glGetProgramInfoLog(pipeline.get(), sizeof log, nullptr, log);
        return PlayerError{"The preview shader could not be linked", {log}};
    }
    glUseProgram(pipeline.get());
    glUniform1i(glGetUniformLocation(pipeline.get(), "frame_texture"), 0);
    return pipeline;
}

// Its check also reports what the sampler and the pipeline left pending, which have none of their own.
PlayerResult<gl::VertexArray> makeVertexArray() {
    GLuint name = 0;
    glGenVertexArrays(1, &name);
    gl::VertexArray vertexArray(name);
    if (GLenum error = gl::takeError()) return glFailure("The preview pipeline could not be created", error);
    return vertexArray;
}

// Mesa's drivers keep blocks they never free in their own globals, and the display connection
// unloads the driver at exit (SDL_Quit): the blocks are then pointed to from nowhere and read as
// leaks of the process. The driver loaded for the context stays loaded for the life of the process
// instead, so its memory stays its own until the process ends.
void keepGlDriverLoaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (name.ends_with("_dri.so") || name.find("/libgallium") != std::string_view::npos)
                static_cast<std::vector<std::string>*>(found)->emplace_back(name);
            return 0;
        },
        &drivers);
    // Outside the iteration, which holds the loader's lock. The handle is never closed.
    for (const std::string& driver : drivers) dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

PlayerResult<PreviewGpu::Created> PreviewGpu::create(WindowHandle window, uint32_t videoWidth,
                                                     uint32_t videoHeight, const GpuTestHooks& hooks) {
    auto state = std::make_unique<State>();
    state->window = std::move(window);
    state->hooks = hooks;
    state->videoWidth = videoWidth;
    state->videoHeight = videoHeight;
    state->paddedBytesPerRow = player::paddedBytesPerRow(videoWidth);

    auto context = makeContext(state->window.get(), hooks);
    if (!context) return context.error();
    state->context = std::move(context).value();
    keepGlDriverLoaded();
    const SurfaceSize surface = drawableSize(state->window.get());
    state->surfaceWidth = surface.width;
    state->surfaceHeight = surface.height;
    auto srgb = readSurfaceEncoding(hooks);
    if (!srgb) return srgb.error();
    state->srgbSurface = *srgb;
    if (state->srgbSurface) glEnable(GL_FRAMEBUFFER_SRGB);
    // Adaptive vertical synchronisation where the driver has it, else plain; neither is required.
    if (SDL_GL_SetSwapInterval(-1) != 0) SDL_GL_SetSwapInterval(1);

    auto texture = makeFrameTexture(videoWidth, videoHeight);
    if (!texture) return texture.error();
    state->texture = std::move(texture).value();
    auto uploadBuffer = makeUploadBuffer(state->uploadBytes());
    if (!uploadBuffer) return uploadBuffer.error();
    state->uploadBuffer = std::move(uploadBuffer).value();
    state->sampler = makeSampler();
    auto pipeline = makePipeline(state->srgbSurface);
    if (!pipeline) return pipeline.error();
    state->pipeline = std::move(pipeline).value();
    auto vertexArray = makeVertexArray();
    if (!vertexArray) return vertexArray.error();
    state->vertexArray = std::move(vertexArray).value();

    const uint32_t padded = state->paddedBytesPerRow;
    auto gpu = std::unique_ptr<PreviewGpu>(new PreviewGpu(std::move(state)));
    gpu->paddedBytesPerRow_ = padded;
    return Created{std::move(gpu), "opengl"};
}

PreviewGpu::PreviewGpu(std::unique_ptr<State> state) : state_(std::move(state)) {}

PreviewGpu::~PreviewGpu() {
    // The GL objects can only be deleted in their own context.
    if (state_ && state_->context) SDL_GL_MakeCurrent(state_->window.get(), state_->context.get());
}

uint32_t PreviewGpu::surfaceWidth() const {
    return state_->surfaceWidth;
}
uint32_t PreviewGpu::surfaceHeight() const {
    return state_->surfaceHeight;
}

PlayerStatus PreviewGpu::upload(const DecodedVideoFrame& frame) {
    State& s = *state_;
    const uint64_t number = ++s.uploads;
    const uint64_t rowBytes = uint64_t{s.videoWidth} * 4;
    if (frame.bytes.size() != rowBytes * s.videoHeight) {
        return PlayerError{"Decoded frame byte length does not match its dimensions", {}};
    }
    if (s.lastSubmission) {
        if (auto waited = waitFor(s.lastSubmission.get(), "its previous frame"); !waited) return waited;
    }
    if (number == s.hooks.mapDiscardedAt) return PlayerError{"GPU upload mapping did not complete", {}};

    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, s.uploadBuffer.get());
    // Without GL_MAP_INVALIDATE_*: the padding at the end of each row keeps what it held.
    auto* view = static_cast<uint8_t*>(glMapBufferRange(
        GL_PIXEL_UNPACK_BUFFER, 0, static_cast<GLsizeiptr>(s.uploadBytes()), GL_MAP_WRITE_BIT));
    if (!view) {
        const GLenum error = gl::takeError();
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        return glFailure("The GPU upload buffer could not be mapped", error);
    }
    // From here every way out unmaps: a buffer left mapped could be neither copied from by the next
    // render nor mapped by the next upload.
    if (number == s.hooks.viewFailsAt) {
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        return PlayerError{"The mapped GPU upload buffer could not be written", {}};
    }
    const uint8_t* source = frame.bytes.data();
    for (uint32_t row = 0; row < s.videoHeight; ++row) {
        std::memcpy(view + uint64_t{row} * s.paddedBytesPerRow, source + row * rowBytes, rowBytes);
    }
    const GLboolean intact = glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (intact != GL_TRUE)
        return PlayerError{"The GPU upload buffer was lost while the frame was written", {}};
    return {};
}

void PreviewGpu::resize(uint32_t physicalWidth, uint32_t physicalHeight) {
    if (physicalWidth == 0 || physicalHeight == 0) return;
    state_->surfaceWidth = physicalWidth;
    state_->surfaceHeight = physicalHeight;
}

PlayerStatus PreviewGpu::render() {
    State& s = *state_;
    const uint64_t number = ++s.renders;
    // A window that cannot be seen has nothing to draw into: skip quietly, as for an outdated surface.
    if (SDL_GetWindowFlags(s.window.get()) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) return {};
    if (number == s.hooks.surfaceLostAt) return PlayerError{"The native preview GPU surface was lost", {}};
    if (number == s.hooks.surfaceInvalidAt)
        return PlayerError{"The native preview GPU surface was invalid", {}};
    if (SDL_GL_GetCurrentContext() != s.context.get() &&
        SDL_GL_MakeCurrent(s.window.get(), s.context.get()) != 0) {
        return PlayerError{"The native preview GPU surface was lost", {}};
    }

    // The upload buffer into the frame texture, its rows padded.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, s.uploadBuffer.get());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(s.paddedBytesPerRow / 4));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s.texture.get());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(s.videoWidth),
                    static_cast<GLsizei>(s.videoHeight), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    // Clear the whole surface to opaque black, then draw the frame into the letterbox.
    const auto surfaceWidth = static_cast<float>(s.surfaceWidth);
    const auto surfaceHeight = static_cast<float>(s.surfaceHeight);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, static_cast<GLsizei>(s.surfaceWidth), static_cast<GLsizei>(s.surfaceHeight));
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glUseProgram(s.pipeline.get());
    glBindSampler(0, s.sampler.get());
    glBindVertexArray(s.vertexArray.get());
    const Viewport box = letterboxViewport(surfaceWidth, surfaceHeight, static_cast<float>(s.videoWidth),
                                           static_cast<float>(s.videoHeight));
    // OpenGL counts rows from the bottom and takes whole pixels.
    glViewport(static_cast<GLint>(std::lround(box.x)),
               static_cast<GLint>(std::lround(surfaceHeight - box.y - box.height)),
               static_cast<GLsizei>(std::lround(box.width)), static_cast<GLsizei>(std::lround(box.height)));
    glDrawArrays(GL_TRIANGLES, 0, 3);
    if (GLenum error = gl::takeError()) return glFailure("The preview frame could not be drawn", error);

    s.lastSubmission.reset(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
    if (!s.lastSubmission) return glFailure("The preview frame could not be submitted", gl::takeError());
    // Not presented when the GPU does not finish in time.
    if (auto waited = waitFor(s.lastSubmission.get(), "the preview frame"); !waited) return waited;
    SDL_GL_SwapWindow(s.window.get());
    return {};
}

}  // namespace kiv::player
