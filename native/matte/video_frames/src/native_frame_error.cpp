/*
 * Turns a frames error into one text, taken from whichever kind of error it holds.
 */
#include "kiv/video_frames/native_frame_error.hpp"

namespace kiv::video_frames {

std::string FramesError::errorDescription() const {
    // An error kind that none of these overloads accepts keeps std::visit from compiling.
    struct Describe {
        std::string operator()(const NativeFrameError& e) const { return e.message; }
        std::string operator()(const video_core::CutoutError& e) const { return e.errorDescription(); }
        std::string operator()(const foundation::Error& e) const { return e.message; }
    };
    return std::visit(Describe{}, error_);
}

}  // namespace kiv::video_frames
