#pragma once
// Turns one packed RGBA frame from the frame pipe into a BGRA pixel buffer tagged as BT.709, ready
// for the movie writer's video input.
#include <cstdint>
#include <span>

#include "kiv/exporter/encode/encode_error.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::exporter {

struct FrameConverter {
    // Texts' numbers for the two failures our pixel buffers report without one of their own.
    static constexpr int32_t kNoBufferStatus = -12;          // no memory for a buffer (ENOMEM)
    static constexpr int32_t kMismatchedBufferStatus = -22;  // a pool of another size or format (EINVAL)

    int64_t width = 0;
    int64_t height = 0;

    // The buffers the converter fills: 32-bit BGRA of the frame's size, on shareable surfaces.
    media::PixelBufferPoolOptions bufferAttributes() const;

    // A new buffer (from `pool` when there is one) holding the frame's pixels as BGRA in rows of the
    // buffer's own stride, with the BT.709 primaries, transfer function and matrix attached to
    // propagate. Fails with `writer` when no buffer can be had, when the frame is shorter than
    // width × height × 4 bytes, or when the pool's buffers do not fit the frame.
    foundation::Expected<media::PixelBuffer, EncodeError> pixelBuffer(std::span<const uint8_t> frame,
                                                         media::PixelBufferPool* pool) const;
};

}  // namespace kiv::exporter
