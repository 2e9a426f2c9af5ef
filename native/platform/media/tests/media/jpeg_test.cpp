/*
 * Encodes flat gray pictures in two pixel layouts and expects JPEG data of the same dimensions,
 * then passes unusable sources and an out-of-range quality and expects the exact error message for
 * each.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kiv/media/jpeg.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

TEST(Jpeg, EncodesBothLayouts) {
    struct Case {
        JpegPixelLayout layout;
        size_t bytesPerPixel;
        size_t padding;
    };
    for (const Case& c : {Case{JpegPixelLayout::rgb, 3, 0}, Case{JpegPixelLayout::bgra, 4, 16}}) {
        const int32_t width = 33, height = 17;
        // A BGRA row takes 33 * 4 + 16 = 148 bytes and an RGB row 33 * 3 = 99, so one case has
        // padded rows and the other packed ones.
        const size_t stride = width * c.bytesPerPixel + c.padding;
        std::vector<uint8_t> pixels(stride * height, 0x80);
        auto jpeg = encodeJpeg(JpegSource{pixels.data(), width, height, stride, c.layout}, 0.84);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error().message;
        ASSERT_GE(jpeg->size(), 4u);
        // JPEG data begins with the start-of-image marker, FF D8.
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
        EXPECT_EQ(testsupport::jpegSize(*jpeg), std::make_pair(33, 17));
    }
}

TEST(Jpeg, RefusesBadSources) {
    std::vector<uint8_t> pixels(64 * 3, 0);
    struct Case {
        JpegSource source;
        double quality;
        const char* message;
    };
    // Each case spoils one argument of a valid 8 by 8 RGB picture, so its message shows which
    // check refused it. A row needs 8 * 3 = 24 bytes, which a stride of 23 misses by one.
    const Case cases[] = {
        {{nullptr, 8, 8, 24, JpegPixelLayout::rgb}, 0.8, "The picture to encode as JPEG is empty."},
        {{pixels.data(), 0, 8, 24, JpegPixelLayout::rgb}, 0.8, "The picture to encode as JPEG is empty."},
        {{pixels.data(), 8, 8, 23, JpegPixelLayout::rgb},
         0.8,
         "The picture to encode as JPEG has rows shorter than its width."},
        {{pixels.data(), 8, 8, 24, JpegPixelLayout::rgb}, 1.5, "The JPEG quality must lie between 0 and 1."},
    };
    for (const Case& c : cases) {
        auto jpeg = encodeJpeg(c.source, c.quality);
        ASSERT_FALSE(jpeg.ok());
        EXPECT_EQ(jpeg.error().message, c.message);
    }
}

}  // namespace
}  // namespace kiv::media
