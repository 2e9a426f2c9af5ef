#pragma once
// JPEG encoding of 8-bit pictures (libjpeg-turbo's TurboJPEG interface).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::media {

enum class JpegPixelLayout : uint8_t {
    rgb,   // three bytes a pixel: red, green, blue
    bgra,  // four bytes a pixel: blue, green, red, alpha (alpha is ignored)
};

// A picture in memory that the caller owns; rows are `bytesPerRow` apart.
struct JpegSource {
    const uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    size_t bytesPerRow = 0;
    JpegPixelLayout layout = JpegPixelLayout::rgb;
};

// Encodes with 4:2:0 chroma subsampling. `quality` is on the scale 0 to 1 (0.84 is a good
// thumbnail); it maps to the encoder's 1 to 100 with rounding half away from zero. Fails for an
// empty or inconsistent source, a quality outside 0…1, or an encoder failure.
foundation::Result<std::vector<uint8_t>> encodeJpeg(const JpegSource& source, double quality);

}  // namespace kiv::media
