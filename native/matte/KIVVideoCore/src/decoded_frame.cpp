/*
 * Maps sourceHDR to the x420 pixel format and every other value to bgra.
 */
#include "kiv/videocore/decoded_frame.hpp"

namespace kiv::videocore {

media::PixelFormat pixelFormat(DecodedPixelFormat format) {
    return format == DecodedPixelFormat::sourceHDR ? media::PixelFormat::x420 : media::PixelFormat::bgra;
}

}  // namespace kiv::videocore
