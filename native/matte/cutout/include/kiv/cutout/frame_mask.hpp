#pragma once
// What every frame masker hands the matte: a one-component 32-bit float ('L00f') pixel buffer of
// the coded source size and orientation, values from 0 to 1. It may belong to the masker and be
// overwritten by the masker's next call.
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::cutout {

using FrameMask = media::PixelBuffer;
inline constexpr media::PixelFormat kFrameMaskFormat = media::PixelFormat::l00f;

}  // namespace kiv::cutout
