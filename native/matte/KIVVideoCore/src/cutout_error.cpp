/*
 * Builds an error's sentence: usage and failed texts pass unchanged, while status texts gain their
 * code.
 */
#include "kiv/videocore/cutout_error.hpp"

namespace kiv::videocore {

std::string CutoutError::errorDescription() const {
    switch (kind_) {
        case Kind::usage:
        case Kind::failed:
            return text_;
        case Kind::status:
            return text_ + " failed with OSStatus " + std::to_string(code_) + ".";
    }
    // Reached only when kind_ holds no listed value.
    return text_;
}

}  // namespace kiv::videocore
