/*
 * Maps the two decoder output choices onto platform pixel formats; everything except sourceHDR
 * becomes BGRA.
 */
#include "kiv/video_core/decoded_frame.hpp"

namespace kiv::video_core {

media::PixelFormat pixelFormat(DecodedPixelFormat format) {
    return format == DecodedPixelFormat::sourceHDR ? media::PixelFormat::x420 : media::PixelFormat::bgra;
}

}  // namespace kiv::video_core
