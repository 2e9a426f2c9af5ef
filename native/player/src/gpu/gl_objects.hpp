#pragma once
// One owner for each OpenGL object name and fence. They must be released while their context is
// current, so PreviewGpu keeps them declared after (released before) the context.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kiv::player::gl {

// A GLuint name with the function that deletes it.
template <void (*Delete)(GLuint)>
class Name {
  public:
    Name() = default;
    explicit Name(GLuint name) : name_(name) {}
    Name(Name&& other) noexcept : name_(std::exchange(other.name_, 0)) {}
    Name& operator=(Name&& other) noexcept {
        if (this != &other) {
            reset();
            name_ = std::exchange(other.name_, 0);
        }
        return *this;
    }
    ~Name() { reset(); }
    GLuint get() const { return name_; }
    explicit operator bool() const { return name_ != 0; }
    void reset() {
        if (name_ != 0) Delete(name_);
        name_ = 0;
    }

  private:
    GLuint name_ = 0;
};

inline void deleteTexture(GLuint name) {
    glDeleteTextures(1, &name);
}
inline void deleteBuffer(GLuint name) {
    glDeleteBuffers(1, &name);
}
inline void deleteSampler(GLuint name) {
    glDeleteSamplers(1, &name);
}
inline void deleteVertexArray(GLuint name) {
    glDeleteVertexArrays(1, &name);
}
inline void deleteProgram(GLuint name) {
    glDeleteProgram(name);
}
inline void deleteShader(GLuint name) {
    glDeleteShader(name);
}

using Texture = Name<deleteTexture>;
using Buffer = Name<deleteBuffer>;
using Sampler = Name<deleteSampler>;
using VertexArray = Name<deleteVertexArray>;
using Program = Name<deleteProgram>;
using Shader = Name<deleteShader>;

struct FenceDeleter {
    void operator()(GLsync fence) const { glDeleteSync(fence); }
};
using Fence = std::unique_ptr<std::remove_pointer_t<GLsync>, FenceDeleter>;

inline std::string errorName(GLenum error) {
    switch (error) {
        case GL_INVALID_ENUM:
            return "invalid enum";
        case GL_INVALID_VALUE:
            return "invalid value";
        case GL_INVALID_OPERATION:
            return "invalid operation";
        case GL_INVALID_FRAMEBUFFER_OPERATION:
            return "invalid framebuffer operation";
        case GL_OUT_OF_MEMORY:
            return "out of memory";
        default:
            return "error " + std::to_string(error);
    }
}

// The first pending error, and clears the rest so the next check starts clean.
inline GLenum takeError() {
    const GLenum first = glGetError();
    if (first != GL_NO_ERROR) {
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
        }
    }
    return first;
}

}  // namespace kiv::player::gl
