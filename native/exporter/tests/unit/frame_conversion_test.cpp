/*
 * Feeds small RGBA frames to FrameConverter and inspects the BGRA pixel buffers that come back. A
 * frame is a packed byte vector, while a buffer has its own row stride, so the checks find each
 * row through bytesPerRow. Buffers are made either without a pool (null) or from a PixelBufferPool
 * built with the converter's own attributes. The last test covers the refusals: a short frame, a
 * used-up pool and a pool of another size.
 */
#include "kiv/exporter/encode/frame_converter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kiv::exporter {
namespace {

using media::PixelBuffer;
using media::PixelBufferPool;
using media::PixelFormat;

// Repeats one pixel width * height times with no padding between rows, so a 2 x 2 frame is 16
// bytes.
std::vector<uint8_t> solidFrame(int64_t width, int64_t height, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> frame;
    for (int64_t i = 0; i < width * height; ++i) frame.insert(frame.end(), rgba.begin(), rgba.end());
    return frame;
}

TEST(FrameConverter, SwapsRedAndBlueIntoRowsOfTheBuffersStride) {
    const FrameConverter converter{2, 2};
    const auto frame = solidFrame(2, 2, {1, 2, 3, 4});
    auto converted = converter.pixelBuffer(frame, nullptr);
    ASSERT_TRUE(converted.ok()) << converted.error().description();
    const PixelBuffer& buffer = *converted;
    EXPECT_EQ(buffer.pixelFormat(), PixelFormat::bgra);
    EXPECT_EQ(buffer.width(), 2);
    EXPECT_EQ(buffer.height(), 2);
    // Two pixels of four bytes need 8 bytes; the stride may be larger, so it is a lower bound and
    // not an exact value.
    ASSERT_GE(buffer.bytesPerRow(), 8u);
    for (int y = 0; y < 2; ++y) {
        const uint8_t* row = buffer.baseAddress() + y * buffer.bytesPerRow();
        for (int x = 0; x < 2; ++x) {
            // Red 1, green 2, blue 3, alpha 4 come out as 3, 2, 1, 4: the outer colours trade
            // places, green and alpha stay.
            EXPECT_EQ(row[4 * x + 0], 3);
            EXPECT_EQ(row[4 * x + 1], 2);
            EXPECT_EQ(row[4 * x + 2], 1);
            EXPECT_EQ(row[4 * x + 3], 4);
        }
    }
    const media::ColorAttachments bt709{media::ColorPrimaries::bt709, media::TransferFunction::bt709,
                                        media::YCbCrMatrix::bt709};
    EXPECT_EQ(buffer.propagatedAttachments(), bt709);
}

TEST(FrameConverter, KeepsEveryPixelInItsPlace) {
    const FrameConverter converter{5, 3};
    std::vector<uint8_t> frame(5 * 3 * 4);
    // The 60 bytes hold 0 to 59, all different, so a pixel copied to the wrong place cannot match
    // by chance.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
    auto converted = converter.pixelBuffer(frame, nullptr);
    ASSERT_TRUE(converted.ok());
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            const uint8_t* pixel = converted->baseAddress() + y * converted->bytesPerRow() + 4 * x;
            // The source has no row padding: the pixel at x 2, y 1 starts at (1 * 5 + 2) * 4 = 28,
            // so its blue is frame[30].
            const size_t source = size_t(y * 5 + x) * 4;
            EXPECT_EQ(pixel[0], frame[source + 2]);
            EXPECT_EQ(pixel[1], frame[source + 1]);
            EXPECT_EQ(pixel[2], frame[source + 0]);
            EXPECT_EQ(pixel[3], frame[source + 3]);
        }
    }
}

TEST(FrameConverter, FillsBuffersFromThePool) {
    const FrameConverter converter{4, 2};
    EXPECT_EQ(converter.bufferAttributes().format, PixelFormat::bgra);
    EXPECT_EQ(converter.bufferAttributes().width, 4);
    EXPECT_EQ(converter.bufferAttributes().height, 2);
    auto pool = PixelBufferPool::create(converter.bufferAttributes());
    ASSERT_TRUE(pool.ok());
    const auto frame = solidFrame(4, 2, {9, 8, 7, 6});
    uint32_t surface = 0;
    {
        // The inner block ends this buffer's life before the second is requested; while it lived,
        // the pool could not hand out the same surface again.
        auto first = converter.pixelBuffer(frame, &*pool);
        ASSERT_TRUE(first.ok());
        surface = first->surfaceID();
    }
    auto second = converter.pixelBuffer(frame, &*pool);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->surfaceID(), surface);
    // Blue of {9, 8, 7, 6} comes first.
    EXPECT_EQ(second->baseAddress()[0], 7);
    EXPECT_TRUE(second->propagatedAttachments().colorPrimaries);
}

TEST(FrameConverter, RefusesWhatItCannotConvert) {
    const FrameConverter converter{2, 2};
    const auto frame = solidFrame(2, 2, {1, 2, 3, 4});

    // 15 bytes where a 2 x 2 frame needs 16.
    const std::vector<uint8_t> short1(frame.begin(), frame.end() - 1);
    auto tooShort = converter.pixelBuffer(short1, nullptr);
    ASSERT_FALSE(tooShort.ok());
    EXPECT_EQ(tooShort.error(), EncodeError::writer("the pixel buffer has no memory."));

    auto exhausted = PixelBufferPool::create({2, 2, PixelFormat::bgra, 1});
    ASSERT_TRUE(exhausted.ok());
    // Keeps the pool's single buffer in use until the end of the test, so the converter's request
    // has to fail.
    auto held = exhausted->makeBuffer();
    ASSERT_TRUE(held.ok());
    auto none = converter.pixelBuffer(frame, &*exhausted);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().description(),
              "Writing the movie failed: no pixel buffer for the frame (error -12).");

    // This pool does yield a buffer, but one 4 pixels wide for a converter of width 2, so the
    // failure comes from the conversion step and carries a different message.
    auto otherSize = PixelBufferPool::create({4, 2, PixelFormat::bgra, 0});
    ASSERT_TRUE(otherSize.ok());
    auto mismatched = converter.pixelBuffer(frame, &*otherSize);
    ASSERT_FALSE(mismatched.ok());
    EXPECT_EQ(mismatched.error().description(),
              "Writing the movie failed: converting the frame failed (vImage error -22).");
}

}  // namespace
}  // namespace kiv::exporter
