/*
 * Builds an error's sentence from its kind, so that ("Hardware decoder flush", -12909) reads
 * "Hardware decoder flush failed with OSStatus -12909."
 */
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::video_core {

std::string CutoutError::errorDescription() const {
    switch (kind_) {
        case Kind::usage:
        case Kind::failed:
            return text_;
        case Kind::status:
            return text_ + " failed with OSStatus " + std::to_string(code_) + ".";
    }
    return text_;
}

}  // namespace kiv::video_core
