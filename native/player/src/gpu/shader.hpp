#pragma once
// The presenter's shaders, embedded so the program needs no files beside it.

#include <string>

namespace kiv::player::shader {

// One triangle that covers the viewport, from the vertex index alone: clip positions (-1, -3),
// (-1, 1) and (3, 1). `uv` runs from (0, 0) at the viewport's top left to (1, 1) at its bottom right,
// so the texture's first row (the frame's top row) is drawn at the top.
inline constexpr const char* kVertex = R"(#version 330 core
out vec2 uv;
void main() {
    vec2 position = vec2(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 0 ? -3.0 : 1.0);
    gl_Position = vec4(position, 0.0, 1.0);
    uv = vec2((position.x + 1.0) * 0.5, 1.0 - (position.y + 1.0) * 0.5);
}
)";

// The frame texture is sRGB-encoded, so sampling gives linear colour. An sRGB surface encodes it again
// on write; for a linear surface the shader is built with ENCODE_SRGB and does that itself, so the
// picture looks the same on both. (A preprocessor switch, not a uniform: a software rasterizer would
// pay for the unused branch on every pixel.)
inline constexpr const char* kFragmentBody = R"(
in vec2 uv;
layout(location = 0) out vec4 colour;
uniform sampler2D frame_texture;
void main() {
    vec4 sampled = texture(frame_texture, uv);
#if ENCODE_SRGB
    vec3 linear = sampled.rgb;
    sampled.rgb = mix(linear * 12.92, 1.055 * pow(linear, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, linear));
#endif
    colour = sampled;
}
)";

inline std::string fragment(bool encodeSrgb) {
    return std::string("#version 330 core\n#define ENCODE_SRGB ") + (encodeSrgb ? "1" : "0") + kFragmentBody;
}

}  // namespace kiv::player::shader
