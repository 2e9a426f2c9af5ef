/*
 * Turns one raw four-byte-per-pixel frame into a BGRA pixel buffer tagged as BT.709. The buffer
 * comes from the caller's pool, or is created on the spot with the same size and format that
 * bufferAttributes describes. Sizes, memory and format are all checked before the first byte is
 * written, and a failure comes back as an EncodeError.
 */
#include "kiv/exporter/encode/frame_converter.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace kiv::exporter {

// The channel swap below reads a pixel as a little-endian 32-bit word.
static_assert(std::endian::native == std::endian::little);

media::PixelBufferPoolOptions FrameConverter::bufferAttributes() const {
    return {static_cast<int32_t>(width), static_cast<int32_t>(height), media::PixelFormat::bgra, 0};
}

foundation::Expected<media::PixelBuffer, EncodeError> FrameConverter::pixelBuffer(std::span<const uint8_t> frame,
                                                                     media::PixelBufferPool* pool) const {
    auto made = pool ? pool->makeBuffer()
                     : media::PixelBuffer::create(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                                  media::PixelFormat::bgra);
    if (!made) {
        return EncodeError::writer("no pixel buffer for the frame (error " + std::to_string(kNoBufferStatus) +
                                   ").");
    }
    media::PixelBuffer buffer = std::move(made).value();

    // Checked: width and height come validated (at most 16384), but the product is formed safely.
    const bool sizeFits =
        width > 0 && height > 0 && width <= std::numeric_limits<int32_t>::max() / 4 / height;
    const size_t rowBytes = sizeFits ? size_t(width) * 4 : 0;
    // A frame longer than needed passes and its tail is ignored; a shorter one would be read past
    // its end. At 1920x1080 the frame must hold at least 7680 * 1080 = 8294400 bytes.
    if (!sizeFits || buffer.baseAddress() == nullptr || frame.data() == nullptr ||
        frame.size() < rowBytes * size_t(height)) {
        return EncodeError::writer("the pixel buffer has no memory.");
    }
    // The loop below runs on this converter's width and height, so a buffer from a pool made for
    // another size would be written out of bounds.
    if (buffer.pixelFormat() != media::PixelFormat::bgra || buffer.width() != width ||
        buffer.height() != height) {
        return EncodeError::writer("converting the frame failed (vImage error " +
                                   std::to_string(kMismatchedBufferStatus) + ").");
    }

    // Byte 0 and byte 2 of each pixel change places (red and blue); green and alpha stay.
    const size_t stride = buffer.bytesPerRow();
    uint8_t* base = buffer.baseAddress();
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* source = frame.data() + size_t(y) * rowBytes;
        // Destination rows start stride bytes apart, which can be more than rowBytes, while source
        // rows follow each other without padding.
        uint8_t* destination = base + size_t(y) * stride;
        for (size_t x = 0; x < rowBytes; x += 4) {
            uint32_t pixel;
            std::memcpy(&pixel, source + x, 4);
            // Bytes 11 22 33 44 are read as 0x44332211; the three terms 0x44002200, 0x33 and
            // 0x110000 join to 0x44112233, stored as 33 22 11 44.
            pixel = (pixel & 0xFF00FF00u) | ((pixel >> 16) & 0xFFu) | ((pixel & 0xFFu) << 16);
            std::memcpy(destination + x, &pixel, 4);
        }
    }
    buffer.setAttachments(
        {media::ColorPrimaries::bt709, media::TransferFunction::bt709, media::YCbCrMatrix::bt709},
        media::AttachmentMode::shouldPropagate);
    return buffer;
}

}  // namespace kiv::exporter
