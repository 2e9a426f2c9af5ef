#pragma once
// One decoded picture, and the pixel formats a decoder is asked for.
#include <cstdint>

#include "kiv/foundation/media_time.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::video_core {

// A frame holds one reference to its buffer; copies take another.
struct DecodedFrame {
    media::PixelBuffer buffer;
    foundation::MediaTime presentationTime;
    foundation::MediaTime duration;
};

enum class DecodedPixelFormat : uint8_t {
    sourceHDR,  // 'x420': 10-bit 4:2:0 bi-planar, video range; for sources that are tone-mapped later
    alphaBGRA,  // 'BGRA'
};

media::PixelFormat pixelFormat(DecodedPixelFormat format);

}  // namespace kiv::video_core
