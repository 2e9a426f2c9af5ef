/*
 * Checks that FrameOrienter turns decoded pictures upright by the track's matrix and, when asked,
 * maps HLG and PQ pictures to standard range BGRA. A test paints a small frame, creates an
 * orienter for one transform, applies it and reads single pixels back. The expected values come
 * from the matrix, from samples worked by hand or from a display formula, so they do not lean on
 * the orienter's own arithmetic. Size, timing, buffer identity and the error texts are checked
 * along the way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kiv/compute/tone_map.hpp"
#include "kiv/video_frames/frame_orienter.hpp"

namespace kiv::video_frames {
namespace {
using foundation::AffineTransform;
using foundation::MediaTime;
using foundation::Point;
using media::PixelBuffer;
using media::PixelFormat;
using video_core::DecodedFrame;

// Reads the four bytes B, G, R, A as one little-endian word, so the value is 0xAARRGGBB. Rows are
// found through bytesPerRow because they may be padded. Nothing checks x and y, and the format
// must have 4 bytes a pixel.
uint32_t pixel(const PixelBuffer& buffer, int32_t x, int32_t y) {
    uint32_t value;
    std::memcpy(&value, buffer.baseAddress() + size_t(y) * buffer.bytesPerRow() + size_t(x) * 4, 4);
    return value;
}

// Takes the same 0xAARRGGBB word that pixel() returns, with the same duty on the caller to stay
// inside the picture.
void setPixel(PixelBuffer& buffer, int32_t x, int32_t y, uint32_t value) {
    std::memcpy(buffer.baseAddress() + size_t(y) * buffer.bytesPerRow() + size_t(x) * 4, &value, 4);
}

// The pixels are left for the test to paint. The time of 45/30 s is not zero, so a result that
// lost its timing would be noticed.
DecodedFrame bgraFrame(int32_t width, int32_t height) {
    auto buffer = PixelBuffer::create(width, height, PixelFormat::bgra);
    EXPECT_TRUE(buffer.ok());
    return DecodedFrame{std::move(*buffer), MediaTime::make(45, 30), MediaTime::make(1, 30)};
}

// For tests in which creation must succeed; those about refusals call create themselves. An empty
// color leaves the frame's own attachments as the only statement of its colour.
std::unique_ptr<FrameOrienter> orienter(const AffineTransform& transform, bool toneMaps = false,
                                        media::ColorAttachments color = {}) {
    auto made = FrameOrienter::create(transform, toneMaps, color);
    EXPECT_TRUE(made.ok());
    return std::move(*made);
}

TEST(FrameOrienter, PermutesThePixelsExactlyForEveryAxisAlignedOrientation) {
    const int32_t w = 4, h = 2;
    DecodedFrame frame = bgraFrame(w, h);
    // Each pixel gets its own colour: the factor runs from 1 to 20, and 20 x 3 = 60 still fits a
    // byte, so no channel carries into the next. With sides of 4 and 2, a mix-up of width and
    // height cannot go unseen.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            setPixel(frame.buffer, x, y, 0xFF000000u | uint32_t(y * 16 + x + 1) * 0x010203u);

    // The track matrices of the eight orientations, each with and without its translation.
    const AffineTransform orientations[] = {
        {1, 0, 0, 1, 0, 0},  {-1, 0, 0, 1, 4, 0}, {-1, 0, 0, -1, 4, 2}, {1, 0, 0, -1, 0, 2},
        {0, 1, -1, 0, 2, 0}, {0, -1, 1, 0, 0, 4}, {0, 1, 1, 0, 0, 0},   {0, -1, -1, 0, 2, 4},
        {-1, 0, 0, 1, 0, 0}, {0, 1, -1, 0, 0, 0}, {-1, 0, 0, -1, 0, 0}, {0, -1, -1, 0, 0, 0},
    };
    for (const AffineTransform& t : orientations) {
        auto result = orienter(t)->apply(frame);
        ASSERT_TRUE(result.ok()) << result.error().errorDescription();
        // In this table a is 0 exactly for the transforms that exchange the axes, the quarter
        // turns and the diagonal flips, so their output is 2 wide and 4 high.
        const bool quarter = t.a == 0;
        ASSERT_EQ(result->buffer.width(), quarter ? h : w);
        ASSERT_EQ(result->buffer.height(), quarter ? w : h);
        EXPECT_EQ(result->buffer.pixelFormat(), PixelFormat::bgra);
        EXPECT_EQ(result->presentationTime, frame.presentationTime);
        EXPECT_EQ(result->duration, frame.duration);
        // Where the track's matrix (top-left origin) sends each source pixel centre, moved so
        // the upright picture starts at the origin.
        const auto bounds = foundation::Rect::make(0, 0, w, h).applying(t).standardized();
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Centres keep floor away from pixel edges. With {0, 1, -1, 0, 0, 0}, source pixel
                // (0, 1) has centre (0.5, 1.5), which goes to (-1.5, 0.5). The bounds start at x =
                // -2, so it lands at (0.5, 0.5), output pixel (0, 0).
                const Point q = t.apply(Point{x + 0.5, y + 0.5});
                const int32_t ox = int32_t(std::floor(q.x - bounds.minX()));
                const int32_t oy = int32_t(std::floor(q.y - bounds.minY()));
                EXPECT_EQ(pixel(result->buffer, ox, oy), pixel(frame.buffer, x, y))
                    << "transform " << t.a << "," << t.b << "," << t.c << "," << t.d << " pixel " << x << ","
                    << y;
            }
        }
    }
    // Spelled out for the clockwise quarter turn: the bottom-left source pixel comes out top-left.
    auto turned = orienter({0, 1, -1, 0, 2, 0})->apply(frame);
    ASSERT_TRUE(turned.ok());
    EXPECT_EQ(pixel(turned->buffer, 0, 0), pixel(frame.buffer, 0, 1));
    EXPECT_EQ(pixel(turned->buffer, 1, 0), pixel(frame.buffer, 0, 0));
    // The far corner: centre (3.5, 1.5) goes to (2 - 1.5, 3.5), which is output pixel (0, 3).
    EXPECT_EQ(pixel(turned->buffer, 0, 3), pixel(frame.buffer, 3, 1));
}

TEST(FrameOrienter, PassesAnUprightStandardRangePictureThrough) {
    DecodedFrame frame = bgraFrame(64, 48);
    auto result = orienter(AffineTransform::identity())->apply(frame);
    ASSERT_TRUE(result.ok());
    // With nothing to turn and nothing to tone map, the frame keeps its buffer and no copy is
    // made.
    EXPECT_TRUE(result->buffer.isSameBuffer(frame.buffer));
    // A pure translation is not the identity: it renders, into a new buffer of the same size.
    auto moved = orienter(AffineTransform::translation(10, 20))->apply(frame);
    ASSERT_TRUE(moved.ok());
    EXPECT_FALSE(moved->buffer.isSameBuffer(frame.buffer));
    // The picture is moved back to the origin, so the shift of 10 does not widen it to 74.
    EXPECT_EQ(moved->buffer.width(), 64);
}

TEST(FrameOrienter, TurnsAFullHdPictureAQuarter) {
    DecodedFrame frame = bgraFrame(1920, 1080);
    setPixel(frame.buffer, 0, 1079, 0xFF0000FFu);  // bottom-left: lands top-left
    setPixel(frame.buffer, 1919, 0, 0xFF00FF00u);  // top-right: lands bottom-right
    // The matrix sends (x, y) to (1080 - y, x). The centre (1919.5, 0.5) of the top-right pixel
    // goes to (1079.5, 1919.5), the last pixel of the output.
    auto result = orienter({0, 1, -1, 0, 1080, 0})->apply(frame);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->buffer.width(), 1080);
    EXPECT_EQ(result->buffer.height(), 1920);
    EXPECT_EQ(pixel(result->buffer, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(pixel(result->buffer, 1079, 1919), 0xFF00FF00u);
    EXPECT_EQ(result->presentationTime, MediaTime::make(45, 30));
}

TEST(FrameOrienter, ResamplesOtherTransformsBilinearly) {
    DecodedFrame frame = bgraFrame(2, 1);
    setPixel(frame.buffer, 0, 0, 0xFF000000u);
    setPixel(frame.buffer, 1, 0, 0xFF0000C8u);
    auto result = orienter(AffineTransform::scale(2, 1))->apply(frame);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->buffer.width(), 4);
    // Output centres 0.5..3.5 sample the source at 0.25..1.75: edge, a quarter, three quarters, edge.
    const uint32_t expected[] = {0xFF000000u, 0xFF000032u, 0xFF000096u, 0xFF0000C8u};
    // Source centres lie at 0.5 and 1.5. The sample at 0.75 is a quarter of the way, 200 x 0.25 =
    // 50 or 0x32, and the one at 1.25 gives 150 or 0x96. The samples at 0.25 and 1.75 lie outside
    // the centres and take the edge colour, with no blend towards black or transparent.
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(result->buffer, x, 0), expected[x]) << x;
}

// A 10-bit 4:2:0 picture of one colour, video range.
DecodedFrame yuvFrame(int32_t width, int32_t height, uint16_t y, uint16_t cb, uint16_t cr) {
    // The caller gives 10-bit codes. No colour attachments are set, so a test must name the colour
    // either to the orienter or on the buffer.
    auto buffer = PixelBuffer::create(width, height, PixelFormat::x420);
    EXPECT_TRUE(buffer.ok());
    for (int32_t row = 0; row < height; ++row) {
        auto* luma =
            reinterpret_cast<uint16_t*>(buffer->baseAddress(0) + size_t(row) * buffer->bytesPerRow(0));
        // The 10-bit code sits in the upper bits of a 16-bit word, hence the shift by 6: black,
        // 64, is stored as 4096.
        for (int32_t x = 0; x < width; ++x) luma[x] = uint16_t(y << 6);
    }
    // Chroma has half the rows and columns, rounded up so that an odd last row or column still has
    // a sample.
    for (int32_t row = 0; row < (height + 1) / 2; ++row) {
        auto* chroma =
            reinterpret_cast<uint16_t*>(buffer->baseAddress(1) + size_t(row) * buffer->bytesPerRow(1));
        // The second plane holds Cb and Cr in turn, so pair x takes words 2x and 2x + 1.
        for (int32_t x = 0; x < (width + 1) / 2; ++x) {
            chroma[2 * x] = uint16_t(cb << 6);
            chroma[2 * x + 1] = uint16_t(cr << 6);
        }
    }
    return DecodedFrame{std::move(*buffer), MediaTime::make(1, 30), MediaTime::make(1, 30)};
}

// Maps a signal of 0 to 1 onto the 10-bit video range, 64 to 940. For example 0.38 gives 64 +
// 332.88, rounded to 397.
uint16_t lumaCode(double signal) {
    return uint16_t(std::lround(64 + signal * 876));
}

TEST(FrameOrienter, ToneMapsHlgAndPqToStandardRange) {
    using media::TransferFunction;
    const media::ColorAttachments hlg{media::ColorPrimaries::bt2020, TransferFunction::aribStdB67,
                                      media::YCbCrMatrix::bt2020NonConstant};
    const media::ColorAttachments pq{media::ColorPrimaries::bt2020, TransferFunction::smpte2084,
                                     media::YCbCrMatrix::bt2020NonConstant};
    // HDR mid-grey (BT.2408: 26 cd/m2, about 38% of either signal) lands where standard range
    // shows it against the 203 cd/m2 reference white: (26/203)^(1/2.4) of full scale, about 108.
    const double midGrey = std::pow(26.0 / 203.0, 1 / 2.4) * 255;
    struct Case {
        const char* name;
        media::ColorAttachments color;
        uint16_t y, cb, cr;
        int low, high;  // every channel within
    };
    // Cb and Cr of 512 are neutral, so red, green and blue must agree and one range serves all
    // three. Mid-grey may lie from 104 to 112. Code 940 is a signal of 1, and 1019 is about 1.09,
    // which has to saturate and not wrap round. Reference white stays a little under full scale,
    // which leaves room for highlights.
    const Case cases[] = {
        {"HLG mid-grey", hlg, lumaCode(0.38), 512, 512, int(midGrey) - 4, int(midGrey) + 4},
        {"PQ mid-grey", pq, lumaCode(compute::ToneCurve::nitsToPq(26)), 512, 512, int(midGrey) - 4,
         int(midGrey) + 4},
        {"HLG black", hlg, 64, 512, 512, 0, 2},
        {"PQ black", pq, 64, 512, 512, 0, 2},
        {"HLG reference white", hlg, lumaCode(0.75), 512, 512, 215, 250},
        {"PQ peak", pq, 940, 512, 512, 250, 255},
        {"HLG above peak", hlg, 1019, 512, 512, 250, 255},
        {"PQ above peak", pq, 1019, 512, 512, 250, 255},
    };
    for (const Case& c : cases) {
        DecodedFrame frame = yuvFrame(64, 48, c.y, c.cb, c.cr);
        // The colour is given at creation here, because the buffer carries none.
        auto result = orienter(AffineTransform::identity(), true, c.color)->apply(frame);
        ASSERT_TRUE(result.ok()) << c.name;
        ASSERT_EQ(result->buffer.pixelFormat(), PixelFormat::bgra);
        ASSERT_EQ(result->buffer.width(), 64);
        const uint32_t value = pixel(result->buffer, 10, 10);
        // Channels 0, 1 and 2 are blue, green and red, by the byte order of the word; alpha is
        // checked on its own below.
        for (int channel = 0; channel < 3; ++channel) {
            const int v = int((value >> (8 * channel)) & 0xFF);
            EXPECT_GE(v, c.low) << c.name << " channel " << channel;
            EXPECT_LE(v, c.high) << c.name << " channel " << channel;
        }
        EXPECT_EQ(value >> 24, 0xFFu);
        // The result must carry its new transfer function. Still marked HLG or PQ, it would be
        // taken for high dynamic range again.
        EXPECT_EQ(result->buffer.attachments().transferFunction, media::TransferFunction::bt709);
    }
    // Saturated red: red is bright, green and blue clip at zero instead of wrapping to white.
    DecodedFrame red = yuvFrame(16, 16, lumaCode(0.2627 * 0.75), 512 - 100, 1000);
    // The luma is the share of BT.2020 red (0.2627) in a signal of 0.75, about 0.197. With Cr at
    // 1000, the BT.2020 matrix gives green about 0.197 + 0.018 - 0.311 = -0.096, so the conversion
    // really meets a negative value.
    auto result = orienter(AffineTransform::identity(), true, hlg)->apply(red);
    ASSERT_TRUE(result.ok());
    const uint32_t value = pixel(result->buffer, 3, 3);
    // Wide bounds on purpose: they tell clipping from wrapping and do not pin the exact tone
    // curve.
    EXPECT_GT(int((value >> 16) & 0xFF), 180);
    EXPECT_LT(int((value >> 8) & 0xFF), 40);
    EXPECT_LT(int(value & 0xFF), 40);
}

TEST(FrameOrienter, ToneMapsWhileTurning) {
    const media::ColorAttachments hlg{media::ColorPrimaries::bt2020, media::TransferFunction::aribStdB67,
                                      media::YCbCrMatrix::bt2020NonConstant};
    DecodedFrame frame = yuvFrame(64, 48, lumaCode(0.38), 512, 512);
    // The reverse of the test above: the orienter is created without a colour, so it has to learn
    // of HLG from the buffer.
    frame.buffer.setAttachments(hlg, media::AttachmentMode::shouldPropagate);
    auto result = orienter({0, 1, -1, 0, 48, 0}, true)->apply(frame);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->buffer.width(), 48);
    EXPECT_EQ(result->buffer.height(), 64);
    // The picture is one flat grey, so any pixel and any colour channel will do. Row 60 exists
    // only in the turned picture, as the source has 48 rows.
    EXPECT_NEAR(double(pixel(result->buffer, 5, 60) & 0xFF), std::pow(26.0 / 203.0, 1 / 2.4) * 255, 4);
}

TEST(FrameOrienter, ReportsItsRefusals) {
    // The first fault makes creation itself fail; the second, used below, lets creation succeed
    // and fails the output buffer inside apply.
    auto none =
        FrameOrienter::create(AffineTransform::identity(), false, {}, FrameOrienterFaults{true, false});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().errorDescription(), "Metal video orientation is unavailable.");
    auto refusing = FrameOrienter::create({-1, 0, 0, 1, 4, 0}, false, {}, FrameOrienterFaults{false, true});
    // The orienter exists although it cannot allocate, so callers must check the result of every
    // apply as well as that of create.
    ASSERT_TRUE(refusing.ok());
    DecodedFrame frame = bgraFrame(4, 2);
    auto result = (*refusing)->apply(frame);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().errorDescription(), "The oriented GPU video frame could not be allocated.");
    // The identity still passes through: nothing is allocated.
    auto identity =
        FrameOrienter::create(AffineTransform::identity(), false, {}, FrameOrienterFaults{false, true});
    // The same fault as above does no harm here, which shows that the identity path asks for no
    // output buffer.
    EXPECT_TRUE((*identity)->apply(frame).ok());
}

TEST(FrameOrienter, TellsHighDynamicRangeFormatsByTheirTransferFunction) {
    using media::TransferFunction;
    struct Case {
        std::optional<TransferFunction> transfer;
        bool hdr;
    };
    // BT.2020 with its 10-bit curve is still standard range, so wide colour or bit depth alone
    // does not count. A format that names no transfer function is treated as standard range too.
    const Case cases[] = {{TransferFunction::aribStdB67, true},
                          {TransferFunction::smpte2084, true},
                          {TransferFunction::bt709, false},
                          {TransferFunction::bt202010, false},
                          {std::nullopt, false}};
    for (const Case& c : cases) {
        media::FormatDescription format;
        format.mediaType = media::MediaType::video;
        // Only the media type and this field are set, so the answer cannot come from primaries,
        // matrix or pixel format.
        format.extensions.transferFunction = c.transfer;
        EXPECT_EQ(isHighDynamicRange(format), c.hdr);
    }
}

}  // namespace
}  // namespace kiv::video_frames
