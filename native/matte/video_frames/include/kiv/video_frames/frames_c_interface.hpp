#pragma once
// The C++ side of the library's C interface: how errors become texts, and the test hooks of the
// interface's refusals.
#include <functional>
#include <string>

#include "kiv/media/pixel_buffer.hpp"
#include "kiv/video_frames/native_frame_reader.hpp"

namespace kiv::video_frames {

// A copy of the text from the C allocator, whole: a NUL inside it becomes U+FFFD.
char* copyErrorText(const std::string& text);

// Test hooks of the C interface (in-process only; not part of the exported C API).
struct FramesInterfaceHooks {
    NativeFrameReaderEnvironment environment;  // how kiv_video_open opens readers
    // Whether a frame's buffer has a shareable surface; empty: every buffer has one.
    std::function<bool(const media::PixelBuffer&)> hasSurface;
};
void setFramesInterfaceHooks(FramesInterfaceHooks hooks);

}  // namespace kiv::video_frames
