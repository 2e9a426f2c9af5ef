/*
 * Pins down the small value types of video_core without decoding any video: error texts and status
 * numbers, pixel format codes, BT.709 tags and orientation geometry. Most tests run a table of
 * cases through the same checks, so a new case is usually one more row. Texts, codes and matrices
 * are compared exactly, so a change in wording or sign convention fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kiv/video_core/bt709_color.hpp"
#include "kiv/video_core/cutout_error.hpp"
#include "kiv/video_core/decoded_frame.hpp"
#include "kiv/video_core/orientation.hpp"

namespace kiv::video_core {
namespace {
using foundation::AffineTransform;
using foundation::Rect;
using media::DecoderStatus;

TEST(CutoutError, DescribesItself) {
    struct Case {
        CutoutError error;
        CutoutError::Kind kind;
        std::string description;
    };
    // A status error composes its text from stage and number, while failed and usage errors give
    // their text back unchanged, even when empty. Zero gets no special wording, and the smallest
    // int32_t checks that the number is printed across its full range.
    const Case cases[] = {
        {CutoutError::status("Hardware decoder creation", DecoderStatus::notAvailableNow),
         CutoutError::Kind::status, "Hardware decoder creation failed with OSStatus -12913."},
        {CutoutError::status("Hardware video decode", DecoderStatus::badData), CutoutError::Kind::status,
         "Hardware video decode failed with OSStatus -12909."},
        {CutoutError::status("Hardware decoder flush", 0), CutoutError::Kind::status,
         "Hardware decoder flush failed with OSStatus 0."},
        {CutoutError::status("Stage", std::numeric_limits<int32_t>::min()), CutoutError::Kind::status,
         "Stage failed with OSStatus -2147483648."},
        {CutoutError::failed("The input has no video track."), CutoutError::Kind::failed,
         "The input has no video track."},
        {CutoutError::usage("Usage: cutout <input> <output>"), CutoutError::Kind::usage,
         "Usage: cutout <input> <output>"},
        {CutoutError::failed(""), CutoutError::Kind::failed, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_EQ(c.error.toError().message, c.description);
    }
    EXPECT_EQ(CutoutError::status("Hardware video decode", DecoderStatus::badData).statusCode(), -12909);
    EXPECT_EQ(CutoutError::status("Hardware video decode", DecoderStatus::badData).stage(),
              "Hardware video decode");
    // The kind takes part in equality, so the same text under another kind is a different error.
    EXPECT_NE(CutoutError::failed("x"), CutoutError::usage("x"));
    // A foundation error carries no kind of its own and becomes a failed one with its message kept
    // as is.
    EXPECT_EQ(CutoutError::from(foundation::Error{"The platform said no."}),
              CutoutError::failed("The platform said no."));
}

// The numbers are those the hardware decoder answers with, which the programs' error lines show.
TEST(CutoutError, WritesEachDecoderStatusAsItsNumber) {
    struct Case {
        DecoderStatus status;
        int32_t number;
    };
    const Case cases[] = {
        {DecoderStatus::ok, 0},
        {DecoderStatus::parameterError, -12902},
        {DecoderStatus::invalidSession, -12903},
        {DecoderStatus::allocationFailed, -12904},
        {DecoderStatus::decoderNotFound, -12906},
        {DecoderStatus::badData, -12909},
        {DecoderStatus::malfunction, -12911},
        {DecoderStatus::notAvailableNow, -12913},
    };
    for (const Case& c : cases) {
        const CutoutError error = CutoutError::status("Stage", c.status);
        EXPECT_EQ(error.statusCode(), c.number);
        EXPECT_EQ(error.errorDescription(), "Stage failed with OSStatus " + std::to_string(c.number) + ".");
        // A status that came as a bare number is the same status.
        EXPECT_EQ(error, CutoutError::status("Stage", c.number));
        // Compares each status with the whole table, so an error must match its own entry and none
        // of the other seven.
        for (const Case& other : cases) EXPECT_EQ(error.hasStatus(other.status), other.number == c.number);
    }
    // An error without a status must not match ok, although ok is the number 0 that an unset
    // status might hold.
    EXPECT_FALSE(CutoutError::failed("Stage").hasStatus(DecoderStatus::ok));
    // An errno-style number is kept as it came and is not translated into the decoder status of
    // similar meaning.
    EXPECT_FALSE(CutoutError::status("Stage", -EINVAL).hasStatus(DecoderStatus::parameterError));
}

TEST(DecodedPixelFormat, NamesTheDecoderOutputFormats) {
    // The raw 32-bit codes are checked because a comparison with the enumerators alone would not
    // notice a changed value.
    EXPECT_EQ(uint32_t(pixelFormat(DecodedPixelFormat::sourceHDR)), 0x78343230u);
    EXPECT_EQ(uint32_t(pixelFormat(DecodedPixelFormat::alphaBGRA)), 0x42475241u);
    auto buffer = media::PixelBuffer::create(4, 4, pixelFormat(DecodedPixelFormat::alphaBGRA));
    ASSERT_TRUE(buffer.ok());
    const DecodedFrame frame{*buffer, foundation::MediaTime::make(1, 30), foundation::MediaTime::make(1, 30)};
    DecodedFrame copy = frame;
    EXPECT_TRUE(copy.buffer.isSameBuffer(*buffer));
    // The three references are those of the local buffer, the frame and its copy. Copying a frame
    // therefore shares the pixels, and a write through one is seen by the others.
    EXPECT_EQ(buffer->referenceCount(), 3) << "each frame holds one reference";
}

TEST(BT709Color, TagsAndColourSpace) {
    const media::ColorAttachments tags = BT709Color::attachments();
    EXPECT_EQ(tags, (media::ColorAttachments{media::ColorPrimaries::bt709, media::TransferFunction::bt709,
                                             media::YCbCrMatrix::bt709}));
    auto space = BT709Color::makeColorSpace();
    ASSERT_TRUE(space.ok());
    EXPECT_EQ(space->primaries, media::ColorPrimaries::bt709);
    EXPECT_EQ(space->transfer, media::TransferFunction::bt709);

    // Attachments without tags are refused with an error; no default colour space is substituted.
    auto refused = BT709Color::makeColorSpace(media::ColorAttachments{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), CutoutError::failed("The tagged BT.709 video color space is unavailable."));

    auto buffer = media::PixelBuffer::create(4, 4, media::PixelFormat::bgra);
    ASSERT_TRUE(buffer.ok());
    // The tags are written to the buffer itself and read back as propagated attachments, which
    // must equal the full set and not just contain it.
    BT709Color::attach(*buffer);
    EXPECT_EQ(buffer->propagatedAttachments(), tags);
}

TEST(Orientation, BoundsAndNormalisedTransforms) {
    struct Case {
        const char* name;
        int64_t width, height;
        // The six numbers are a, b, c, d, tx, ty, and a point maps to x' = a*x + c*y + tx and y' =
        // b*x + d*y + ty.
        AffineTransform transform;
        Rect bounds;
        // The expected matrix agrees with the same turn written with y pointing up and the result
        // moved to the origin. The quarter turn sends (x, y) to (1080 - y, x); with heights
        // measured from the bottom, v = 1080 - y, this becomes (v, 1920 - x), which is {0, -1, 1,
        // 0, 0, 1920}.
        AffineTransform normalized;
    };
    const AffineTransform identity = AffineTransform::identity();
    // A pure translation normalises to identity, and a quarter turn gives one result with or
    // without its translation, since only the bounds keep the offset. Without it, x' = -y runs
    // from -1080 to 0, hence the negative origin. The zero width row turns into a zero height, and
    // its ty of 0 follows from that.
    const Case cases[] = {
        {"identity", 1920, 1080, identity, Rect::make(0, 0, 1920, 1080), identity},
        {"identity, other size", 7, 3, identity, Rect::make(0, 0, 7, 3), identity},
        {"translation", 1920, 1080, {1, 0, 0, 1, 10, 20}, Rect::make(10, 20, 1920, 1080), identity},
        {"translation, other size", 640, 480, {1, 0, 0, 1, 10, 20}, Rect::make(10, 20, 640, 480), identity},
        {"quarter turn",
         1920,
         1080,
         {0, 1, -1, 0, 1080, 0},
         Rect::make(0, 0, 1080, 1920),
         {0, -1, 1, 0, 0, 1920}},
        {"quarter turn without translation",
         1920,
         1080,
         {0, 1, -1, 0, 0, 0},
         Rect::make(-1080, 0, 1080, 1920),
         {0, -1, 1, 0, 0, 1920}},
        {"half turn",
         1920,
         1080,
         {-1, 0, 0, -1, 1920, 1080},
         Rect::make(0, 0, 1920, 1080),
         {-1, 0, 0, -1, 1920, 1080}},
        {"three-quarter turn",
         1920,
         1080,
         {0, -1, 1, 0, 0, 1920},
         Rect::make(0, 0, 1080, 1920),
         {0, 1, -1, 0, 1080, 0}},
        {"zero width", 0, 1080, {0, 1, -1, 0, 1080, 0}, Rect::make(0, 0, 1080, 0), {0, -1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bounds are those of the turned picture, so width and height swap for quarter and
        // three-quarter turns: 1920 x 1080 becomes 1080 x 1920.
        EXPECT_EQ(transformedDisplayBounds(c.width, c.height, c.transform), c.bounds);
        // Takes the original transform, not the bounds checked above, so each function is tested
        // on its own.
        const AffineTransform n = normalizedSourceTransform(c.width, c.height, c.transform);
        EXPECT_EQ(n, c.normalized) << n.a << " " << n.b << " " << n.c << " " << n.d << " " << n.tx << " "
                                   << n.ty;
    }
}

}  // namespace
}  // namespace kiv::video_core
