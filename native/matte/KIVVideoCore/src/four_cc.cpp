/*
 * Forwards to the foundation library's text conversion for four-character codes.
 */
#include "kiv/videocore/four_cc.hpp"

#include "kiv/foundation/fourcc.hpp"

namespace kiv::videocore {

std::string fourCC(uint32_t code) {
    return foundation::fourCharCodeText(code);
}

}  // namespace kiv::videocore
