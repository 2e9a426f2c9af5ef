// The model image processor: placement of the upright picture in the model frame, the way back for
// masks, its refusals and the colour handling of decoded video.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "kiv/compute/tone_map.hpp"
#include "kiv/cutout/model_image_processor.hpp"

namespace kiv::cutout {
namespace {
using compute::BGRA8;
using compute::PlaneView;
using foundation::AffineTransform;

// The track transform of a picture coded `codedHeight` rows high and shown turned a quarter
// clockwise.
AffineTransform quarterTurn(double codedHeight) {
    // Maps a coded point (x, y) to (codedHeight - y, x). With 1080 rows, the coded top-left corner
    // lands at (1080, 0), the top right of the upright picture.
    return {0, 1, -1, 0, codedHeight, 0};
}

// The sizes are the coded source's width and height, then the model's. A failure is recorded here
// and returned as null, which callers must check before they use the pointer.
std::unique_ptr<ModelImageProcessor> make(int32_t sw, int32_t sh, int32_t mw, int32_t mh,
                                          const AffineTransform& t, ModelImageSizingPolicy policy) {
    auto made = ModelImageProcessor::create(compute::ComputeDevice::create(), sw, sh, mw, mh, t, policy);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made ? std::move(*made) : nullptr;
}

media::PixelBuffer bgra(int32_t w, int32_t h, BGRA8 fill) {
    auto buffer = media::PixelBuffer::create(w, h, media::PixelFormat::bgra).value();
    auto view = *PlaneView<BGRA8>::of(buffer);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) view.at(x, y) = fill;
    return buffer;
}

media::PixelBuffer floats(int32_t w, int32_t h, float fill) {
    auto buffer = media::PixelBuffer::create(w, h, media::PixelFormat::l00f).value();
    auto view = *PlaneView<float>::of(buffer);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) view.at(x, y) = fill;
    return buffer;
}

// A flat grey 10-bit video frame: luma `signal` (0...1 of video range), neutral chroma.
media::PixelBuffer greyVideo(int32_t w, int32_t h, double signal, const media::ColorAttachments& tags) {
    auto buffer = media::PixelBuffer::create(w, h, media::PixelFormat::x420).value();
    // Ten-bit video range puts black at 64 and white at 940, 876 steps apart, and x420 keeps the
    // ten bits at the top of a 16-bit word. A signal of 0.75 becomes 64 + 657 = 721 before the
    // shift.
    const auto luma = uint16_t(int(std::lround(64 + signal * 876)) << 6);
    for (int32_t y = 0; y < buffer.plane(0).height; ++y) {
        // Rows are found through bytesPerRow because a row may be padded beyond its visible width.
        auto* row = reinterpret_cast<uint16_t*>(buffer.baseAddress(0) + size_t(y) * buffer.bytesPerRow(0));
        for (int32_t x = 0; x < w; ++x) row[x] = luma;
    }
    for (int32_t y = 0; y < buffer.plane(1).height; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(buffer.baseAddress(1) + size_t(y) * buffer.bytesPerRow(1));
        // The second plane interleaves two chroma values per position, hence twice the width. 512
        // is the middle of the ten-bit range and means no colour.
        for (int32_t x = 0; x < buffer.plane(1).width * 2; ++x) row[x] = uint16_t(512 << 6);
    }
    // The tags tell prepare how to read the samples; the same grey levels give different results
    // under SDR and HLG tags.
    buffer.setAttachments(tags, media::AttachmentMode::shouldPropagate);
    return buffer;
}

bool isBlack(BGRA8 p) {
    return p.r == 0 && p.g == 0 && p.b == 0 && p.a == 255;
}

// Letterboxing scales 1920 by 1080 by 512 / 1920, giving 512 by 288. The 224 rows left over are
// split into two bars of 112, so the picture fills rows 112 to 399. Stretching fills all 512 rows.
TEST(ModelImageProcessor, LetterboxAndStretchPlaceTheLandscapePicture) {
    const BGRA8 grey{90, 140, 200, 255};
    for (auto policy : {ModelImageSizingPolicy::letterbox, ModelImageSizingPolicy::stretch}) {
        auto processor = make(1920, 1080, 512, 512, AffineTransform::identity(), policy);
        ASSERT_TRUE(processor);
        auto input = processor->prepare(bgra(1920, 1080, grey));
        ASSERT_TRUE(input) << input.error().message();
        ASSERT_EQ(input->width(), 512);
        ASSERT_EQ(input->pixelFormat(), media::PixelFormat::bgra);
        auto view = *PlaneView<BGRA8>::of(*input);
        const bool letterbox = policy == ModelImageSizingPolicy::letterbox;
        for (int32_t y = 0; y < 512; ++y) {
            const bool picture = !letterbox || (y >= 112 && y < 400);
            // Both outer columns and one in the middle show that the picture reaches the full
            // width, with no bars at the sides.
            for (int32_t x : {0, 255, 511}) {
                const BGRA8 p = view.at(x, y);
                if (picture) {
                    EXPECT_EQ(p.r, grey.r) << x << "," << y;
                    EXPECT_EQ(p.b, grey.b) << x << "," << y;
                    EXPECT_EQ(p.a, 255);
                } else {
                    EXPECT_TRUE(isBlack(p)) << x << "," << y;
                }
            }
        }
    }
}

TEST(ModelImageProcessor, LetterboxRestoreReadsThePictureRowsOnly) {
    auto processor =
        make(1920, 1080, 512, 512, AffineTransform::identity(), ModelImageSizingPolicy::letterbox);
    ASSERT_TRUE(processor);
    // The bars hold 1 and the picture rows 0.25, so a restored pixel that takes in any part of a
    // bar stands out.
    auto mask = floats(512, 512, 1.0f);
    auto view = *PlaneView<float>::of(mask);
    for (int32_t y = 112; y < 400; ++y)
        for (int32_t x = 0; x < 512; ++x) view.at(x, y) = 0.25f;
    auto restored = processor->restore(mask);
    ASSERT_TRUE(restored) << restored.error().message();
    ASSERT_EQ(restored->width(), 1920);
    ASSERT_EQ(restored->height(), 1080);
    ASSERT_EQ(restored->pixelFormat(), media::PixelFormat::l00f);
    auto out = *PlaneView<float>::of(*restored);
    float lowest = 1, highest = 0;
    for (int32_t y = 0; y < 1080; ++y)
        for (int32_t x = 0; x < 1920; ++x) {
            lowest = std::min(lowest, out.at(x, y));
            highest = std::max(highest, out.at(x, y));
        }
    // Lowest and highest together prove that the whole frame is 0.25. Blending row 111 or row 400
    // into the picture's edge would raise the highest.
    EXPECT_FLOAT_EQ(lowest, 0.25f);
    EXPECT_FLOAT_EQ(highest, 0.25f);
}

TEST(ModelImageProcessor, QuarterTurnLetterboxesIntoColumnsAndRestoresToTheCodedGrid) {
    // The upright picture is 1080 by 1920, so it shrinks to 288 by 512 and the bars now stand at
    // the sides, leaving columns 112 to 399 for the picture.
    auto processor = make(1920, 1080, 512, 512, quarterTurn(1080), ModelImageSizingPolicy::letterbox);
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->uprightBounds(), foundation::Rect::make(0, 0, 1080, 1920));
    // A white block at the coded top-left corner of a dark frame.
    auto frame = bgra(1920, 1080, BGRA8{20, 20, 20, 255});
    auto frameView = *PlaneView<BGRA8>::of(frame);
    // Turned upright, the block covers x 960 to 1080 and y 0 to 120, which in the model frame is
    // columns 368 to 399 and rows 0 to 31.
    for (int32_t y = 0; y < 120; ++y)
        for (int32_t x = 0; x < 120; ++x) frameView.at(x, y) = BGRA8{255, 255, 255, 255};
    auto input = processor->prepare(frame);
    ASSERT_TRUE(input) << input.error().message();
    auto in = *PlaneView<BGRA8>::of(*input);
    // Row 256 lies well below the block, so the picture there is the dark grey of 20. That differs
    // from the pure black of the bars, which is how the two are told apart.
    for (int32_t x : {0, 111, 400, 511}) EXPECT_TRUE(isBlack(in.at(x, 256))) << x;
    for (int32_t x : {112, 256, 399}) EXPECT_FALSE(isBlack(in.at(x, 256))) << x;

    // The model "finds" the bright block; its mask must land on the coded block again.
    auto mask = floats(512, 512, 0);
    auto maskView = *PlaneView<float>::of(mask);
    // The threshold lies between the background's 20 and the block's 255, so blended pixels at the
    // block's border fall to one side or the other and the mask holds just 0 and 1.
    for (int32_t y = 0; y < 512; ++y)
        for (int32_t x = 0; x < 512; ++x) maskView.at(x, y) = in.at(x, y).r > 128 ? 1.0f : 0.0f;
    auto restored = processor->restore(mask);
    ASSERT_TRUE(restored) << restored.error().message();
    ASSERT_EQ(restored->width(), 1920);
    ASSERT_EQ(restored->height(), 1080);
    auto out = *PlaneView<float>::of(*restored);
    // One model pixel spans 3.75 coded pixels, so the probes keep several model pixels away from
    // the block's border, where the mask may blend.
    EXPECT_FLOAT_EQ(out.at(5, 5), 1.0f);
    EXPECT_FLOAT_EQ(out.at(100, 100), 1.0f);
    // A wrong turn or a mirrored way back would put the block in one of the other three corners.
    // The last probe, at (200, 200), catches a block that comes back too large.
    EXPECT_FLOAT_EQ(out.at(1914, 5), 0.0f);
    EXPECT_FLOAT_EQ(out.at(5, 1074), 0.0f);
    EXPECT_FLOAT_EQ(out.at(1914, 1074), 0.0f);
    EXPECT_FLOAT_EQ(out.at(200, 200), 0.0f);
}

TEST(ModelImageProcessor, ModelSizeEqualToTheUprightSizeRestoresExactly) {
    constexpr int32_t kW = 64, kH = 32;
    // The model size is given as 32 by 64, the upright size of a 64 by 32 source, so no scaling is
    // left and placement is the identity.
    auto processor = make(kW, kH, kH, kW, quarterTurn(kH), ModelImageSizingPolicy::stretch);
    ASSERT_TRUE(processor);
    EXPECT_TRUE(processor->placement().isIdentity());
    auto mask = floats(kH, kW, 0);
    auto view = *PlaneView<float>::of(mask);
    // Each pixel gets its own multiple of 1/2048, which a float holds exactly. The turn can
    // therefore be checked for exact equality, and swapped pixels cannot go unnoticed.
    for (int32_t y = 0; y < kW; ++y)
        for (int32_t x = 0; x < kH; ++x) view.at(x, y) = float(y * kH + x) / float(kW * kH);
    auto restored = processor->restore(mask);
    ASSERT_TRUE(restored) << restored.error().message();
    auto out = *PlaneView<float>::of(*restored);
    // Coded pixel (x, y) is shown at upright pixel (kH - 1 - y, x).
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) ASSERT_EQ(out.at(x, y), view.at(kH - 1 - y, x)) << x << "," << y;
}

// Each refused call is followed by a correct one on the same processor, so a refusal must not
// leave it in a broken state.
TEST(ModelImageProcessor, RefusalsKeepTheProcessorUsable) {
    auto processor = make(64, 32, 16, 16, AffineTransform::identity(), ModelImageSizingPolicy::stretch);
    ASSERT_TRUE(processor);
    auto wrongFrame = processor->prepare(bgra(32, 32, BGRA8{1, 2, 3, 255}));
    ASSERT_FALSE(wrongFrame);
    EXPECT_EQ(wrongFrame.error().message(), "Source dimensions changed during model inference.");
    EXPECT_TRUE(processor->prepare(bgra(64, 32, BGRA8{1, 2, 3, 255})));
    // The mask is one row too tall, which shows that the height is checked as well as the width.
    auto wrongMask = processor->restore(floats(16, 17, 0));
    ASSERT_FALSE(wrongMask);
    EXPECT_EQ(wrongMask.error().message(), "The model returned an unexpected mask size.");
    EXPECT_TRUE(processor->restore(floats(16, 16, 0)));
}

// The source height of 32 and model width of 16 stay fixed while each case spoils one thing: the
// device, the source width or the model height. The two allocation faults share one text and
// differ in the status they report.
TEST(ModelImageProcessor, ConstructionRefusals) {
    compute::DeviceFaults poolFault;
    poolFault.poolStatus = -6662;
    compute::DeviceFaults bufferFault;
    bufferFault.bufferStatus = -12;
    struct Case {
        // May be null, which stands for a machine without Metal.
        std::shared_ptr<compute::ComputeDevice> device;
        int32_t sourceWidth, modelHeight;
        std::string text;
    } cases[] = {
        {nullptr, 64, 16, "Metal is required for model image processing."},
        {compute::ComputeDevice::create(), 0, 16, "The source and model dimensions must be positive."},
        {compute::ComputeDevice::create(), 64, -1, "The source and model dimensions must be positive."},
        {compute::ComputeDevice::create(poolFault), 64, 16,
         "Could not allocate the model's GPU pixel buffer (-6662)."},
        {compute::ComputeDevice::create(bufferFault), 64, 16,
         "Could not allocate the model's GPU pixel buffer (-12)."},
    };
    for (const Case& c : cases) {
        auto made = ModelImageProcessor::create(c.device, c.sourceWidth, 32, 16, c.modelHeight,
                                                AffineTransform::identity(), ModelImageSizingPolicy::stretch);
        ASSERT_FALSE(made) << c.text;
        EXPECT_EQ(made.error().message(), c.text);
    }
}

TEST(ModelImageProcessor, HlgIsToneMappedAndStandardRangeOnlyConverted) {
    using media::TransferFunction;
    const media::ColorAttachments sdr{media::ColorPrimaries::bt709, TransferFunction::bt709,
                                      media::YCbCrMatrix::bt709};
    const media::ColorAttachments hlg{media::ColorPrimaries::bt2020, TransferFunction::aribStdB67,
                                      media::YCbCrMatrix::bt2020NonConstant};
    auto processor = make(16, 16, 16, 16, AffineTransform::identity(), ModelImageSizingPolicy::stretch);
    ASSERT_TRUE(processor);
    // Green can stand for the whole pixel because the input is neutral grey. A failed prepare
    // returns -1, which lies outside the byte range and so fails the comparison as well.
    auto green = [&](double signal, const media::ColorAttachments& tags) {
        auto input = processor->prepare(greyVideo(16, 16, signal, tags));
        EXPECT_TRUE(input) << (input ? "" : input.error().message());
        return input ? int(PlaneView<BGRA8>::of(*input)->at(8, 8).g) : -1;
    };
    // Standard range: the matrix alone, the code kept.
    EXPECT_NEAR(green(0.75, sdr), 0.75 * 255, 2);
    EXPECT_NEAR(green(0.38, sdr), 0.38 * 255, 2);
    // HLG: display light through the tone curve, then sRGB's curve (mid-grey tells it from the BT.709
    // camera curve, which gives about 86).
    for (double signal : {0.38, 0.75}) {
        // The expected value follows HLG's display path: scene light is raised to 1.2 for a
        // 1000-nit display, compressed by eetf, then divided by reference white so that 1 means
        // white.
        const double scene = compute::ToneCurve::hlgToScene(signal);
        const double linear =
            compute::ToneCurve::eetf(1000 * std::pow(scene, 1.2)) / compute::ToneCurve::kReferenceWhiteNits;
        const double expected = (1.055 * std::pow(linear, 1 / 2.4) - 0.055) * 255;
        EXPECT_NEAR(green(signal, hlg), expected, 3) << signal;
        const double cameraCurve = (1.099 * std::pow(linear, 0.45) - 0.099) * 255;
        // Both curves reach 1 at white and draw together on the way there, so the bright signal
        // cannot separate them. At 0.38 they must lie more than 8 apart; a result within 3 of one
        // then cannot come from the other.
        if (signal < 0.5) {
            EXPECT_GT(std::abs(expected - cameraCurve), 8);
        }
    }
}

}  // namespace
}  // namespace kiv::cutout
