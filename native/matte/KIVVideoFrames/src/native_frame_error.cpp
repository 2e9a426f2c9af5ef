/*
 * Gives the sentence of whichever error the variant holds.
 */
#include "kiv/videoframes/native_frame_error.hpp"

namespace kiv::videoframes {

std::string FramesError::errorDescription() const {
    struct Describe {
        std::string operator()(const NativeFrameError& e) const { return e.message; }
        std::string operator()(const videocore::CutoutError& e) const { return e.errorDescription(); }
        std::string operator()(const foundation::Error& e) const { return e.message; }
    };
    // std::visit needs a call for every alternative, so Describe must grow with the variant.
    return std::visit(Describe{}, error_);
}

}  // namespace kiv::videoframes
