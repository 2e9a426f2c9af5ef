/*
 * Feeds 8 by 6 pixel frames, masks and brush strengths through MetalMatte and checks the bytes
 * that come out. The builders fill buffers from a function of x and y or from one value, and run
 * sends them through a newly created matte into a fresh output whose pixels the tests read back.
 * The tests take the steps apart: clamping the mask, averaging it over similar colours, the choke,
 * the smooth curve, then restore and erase. One test works the whole chain in doubles, and the
 * last checks that a refused mask leaves the output alone.
 */
#include "kiv/cutout/metal_matte.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace kiv::cutout {
namespace {
using compute::BGRA8;
using compute::Half;
using compute::PlaneView;
using media::PixelBuffer;
using media::PixelFormat;

constexpr int32_t kMatteWidth = 8, kMatteHeight = 6;

PixelBuffer sourceFrame(const std::function<BGRA8(int32_t, int32_t)>& colour) {
    PixelBuffer buffer = *PixelBuffer::create(kMatteWidth, kMatteHeight, PixelFormat::bgra);
    auto view = *PlaneView<BGRA8>::of(buffer);
    for (int32_t y = 0; y < kMatteHeight; ++y)
        for (int32_t x = 0; x < kMatteWidth; ++x) view.at(x, y) = colour(x, y);
    return buffer;
}

// The height can differ from the frame's so that a test can build a mask that process must refuse.
PixelBuffer maskOf(const std::function<float(int32_t, int32_t)>& value, int32_t height = kMatteHeight) {
    PixelBuffer buffer = *PixelBuffer::create(kMatteWidth, height, PixelFormat::l00f);
    auto view = *PlaneView<float>::of(buffer);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < kMatteWidth; ++x) view.at(x, y) = value(x, y);
    return buffer;
}

// Strengths are stored as halves, so a value may shift slightly on the way in: 0.7 becomes
// 0.70020.
PixelBuffer strengthPlane(float value) {
    PixelBuffer buffer = *PixelBuffer::create(kMatteWidth, kMatteHeight, PixelFormat::l00h);
    auto view = *PlaneView<Half>::of(buffer);
    for (int32_t y = 0; y < kMatteHeight; ++y)
        for (int32_t x = 0; x < kMatteWidth; ++x) view.at(x, y) = compute::narrow(value);
    return buffer;
}

// With both strengths at 0 the corrections change nothing, since min(1 - 0, max(alpha, 0)) is
// alpha again.
CorrectionTextures corrections(float restore = 0, float erase = 0) {
    return CorrectionTextures{strengthPlane(restore), strengthPlane(erase)};
}

BGRA8 uniformGrey(int32_t, int32_t) {
    return BGRA8{90, 90, 90, 255};
}

// The products stay within a byte on this grid: at (7, 5) they are 210, 200 and 130. The constant
// 17 makes a source alpha that leaks into the output easy to tell from 0 or 255.
BGRA8 pattern(int32_t x, int32_t y) {
    return BGRA8{uint8_t(30 * x), uint8_t(40 * y), uint8_t(200 - 10 * x), uint8_t(17)};
}

// Expects t already within 0 to 1, as it does no clamping. The ends and the middle map to
// themselves, while 0.6 becomes 0.36 x 1.8 = 0.648.
float smoothstep(double t) {
    return float(t * t * (3 - 2 * t));
}

uint8_t byteOf(double v) {
    return uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

// The view looks into the pixels of output, so the two travel together and the view must not be
// used once the buffer is gone.
struct Matted {
    PixelBuffer output;
    PlaneView<BGRA8> view;
};

// Creates a matte for each call, so nothing carries over from one case to the next. It uses
// EXPECT, as googletest's ASSERT macros cannot be used in a function that returns a value.
Matted run(const PixelBuffer& source, const PixelBuffer& mask, const CorrectionTextures& brushes,
           float choke) {
    auto matte = MetalMatte::create();
    EXPECT_TRUE(matte.ok());
    Matted result{*PixelBuffer::create(kMatteWidth, kMatteHeight, PixelFormat::bgra), {}};
    result.view = *PlaneView<BGRA8>::of(result.output);
    auto status = (*matte)->process(source, mask, result.output, brushes, choke);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().errorDescription());
    return result;
}

TEST(MetalMatte, OpaqueAndClearMasks) {
    const PixelBuffer source = sourceFrame(pattern);
    // Mask 1 (and above, which is clamped): the frame's own colour, opaque; the source's alpha is
    // ignored.
    for (float value : {1.0f, 1.7f}) {
        // A choke of 0.12 moves neither end of the mask: 1 gives 0.88 / 0.88 = 1, and 0 gives a
        // negative number that is clamped to 0.
        Matted out = run(source, maskOf([&](int32_t, int32_t) { return value; }), corrections(), 0.12f);
        for (int32_t y = 0; y < kMatteHeight; ++y) {
            for (int32_t x = 0; x < kMatteWidth; ++x) {
                const BGRA8 in = pattern(x, y), got = out.view.at(x, y);
                ASSERT_EQ(got.a, 255) << value << " at " << x << "," << y;
                ASSERT_EQ(got.r, in.r);
                ASSERT_EQ(got.g, in.g);
                ASSERT_EQ(got.b, in.b);
            }
        }
    }
    // Mask 0 (and below): nothing, whatever the colour.
    for (float value : {0.0f, -0.3f}) {
        Matted out = run(source, maskOf([&](int32_t, int32_t) { return value; }), corrections(), 0.12f);
        for (int32_t y = 0; y < kMatteHeight; ++y) {
            for (int32_t x = 0; x < kMatteWidth; ++x) {
                const BGRA8 got = out.view.at(x, y);
                // The bytes are added as ints, so the sum cannot wrap round and is 0 only when all
                // four are 0.
                ASSERT_EQ(got.a + got.r + got.g + got.b, 0) << value << " at " << x << "," << y;
            }
        }
    }
}

TEST(MetalMatte, RefinesWithTheCentreCountedTwiceAndClampsTheMaskFirst) {
    // Uniform colour: every colour weight is 1. Values beyond 0 ... 1 are clamped before averaging.
    auto raw = [](int32_t x, int32_t y) { return float(x * 7 + y * 5) / 40.0f - 0.3f; };
    // Clamping first matters at (1, 1). Its raw neighbourhood averages 0, because the negative
    // values cancel the positive ones, but the clamped values sum to 0.65 and average 0.065, which
    // gives an alpha of 3.
    auto clamped = [&](int32_t x, int32_t y) { return std::clamp(raw(x, y), 0.0f, 1.0f); };
    Matted out = run(sourceFrame(uniformGrey), maskOf(raw), corrections(), 0);
    auto expectAlpha = [&](int32_t x, int32_t y, double refined) {
        const uint8_t alpha = byteOf(smoothstep(refined));
        EXPECT_NEAR(out.view.at(x, y).a, alpha, 1) << x << "," << y;
        // Colour comes out multiplied by alpha, so grey 90 is scaled by the same curve value as
        // the alpha byte.
        EXPECT_NEAR(out.view.at(x, y).g, byteOf(90.0 / 255 * smoothstep(refined)), 1) << x << "," << y;
    };
    for (auto [x, y] : {std::pair{3, 2}, {1, 1}, {6, 4}}) {
        double sum = 2 * clamped(x, y);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy) sum += clamped(x + dx, y + dy);
        // Eight neighbours and a centre that counts twice make a total weight of 10.
        expectAlpha(x, y, sum / 10);
    }
    // At a corner the neighbours outside the frame are left out of both sum and weight, so three
    // neighbours and the doubled centre divide by 5.
    expectAlpha(0, 0, (2.0 * clamped(0, 0) + clamped(1, 0) + clamped(0, 1) + clamped(1, 1)) / 5);
    expectAlpha(7, 5, (2.0 * clamped(7, 5) + clamped(6, 5) + clamped(7, 4) + clamped(6, 4)) / 5);
}

TEST(MetalMatte, ColourEdgesKeepTheMaskFromBleeding) {
    // Left half black, right half white, mask 1 on the left only: across the edge the colour
    // weight is exp(-16 x sqrt 3), so the white column next to it stays almost clear.
    auto split = [](int32_t x, int32_t) { return x < 4 ? BGRA8{0, 0, 0, 255} : BGRA8{255, 255, 255, 255}; };
    Matted out = run(sourceFrame(split), maskOf([](int32_t x, int32_t) { return x < 4 ? 1.0f : 0.0f; }),
                     corrections(), 0);
    // By position alone, three of the ten weights would come from the opaque side, and
    // smoothstep(0.3) would give an alpha of 55. In the same way the black column would drop from
    // 255 to 200.
    EXPECT_EQ(out.view.at(4, 2).a, 0);
    EXPECT_EQ(out.view.at(3, 2).a, 255);
}

TEST(MetalMatte, MatchesTheStepsWorkedInDoubles) {
    // A busy frame, mask and corrections, every pixel against the steps done in doubles.
    auto colour = [](int32_t x, int32_t y) {
        return BGRA8{uint8_t((x * 37 + y * 11) % 256), uint8_t((x * 5 + y * 53) % 256),
                     uint8_t(x * y * 6 % 256), 9};
    };
    // Runs from -0.1 to about 1.04, so that both ends of the clamp are exercised.
    auto mask = [](int32_t x, int32_t y) { return float((x * 13 + y * 7) % 17) / 14.0f - 0.1f; };
    // The results are multiples of 1/8 up to 0.5, which a half holds exactly.
    auto strength = [](int32_t x, int32_t y, int salt) { return float((x + 2 * y + salt) % 5) / 8.0f; };
    PixelBuffer restore = strengthPlane(0), erase = strengthPlane(0);
    for (int32_t y = 0; y < kMatteHeight; ++y) {
        for (int32_t x = 0; x < kMatteWidth; ++x) {
            PlaneView<Half>::of(restore)->at(x, y) = compute::narrow(strength(x, y, 0));
            // Erase is confined to column 6, so the other columns show the model alpha and restore
            // without a cap.
            PlaneView<Half>::of(erase)->at(x, y) = compute::narrow(x == 6 ? strength(x, y, 3) : 0);
        }
    }
    const float choke = 0.1f;
    Matted out = run(sourceFrame(colour), maskOf(mask), CorrectionTextures{restore, erase}, choke);
    for (int32_t y = 0; y < kMatteHeight; ++y) {
        for (int32_t x = 0; x < kMatteWidth; ++x) {
            const BGRA8 c0 = colour(x, y);
            double sum = 0, total = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int32_t nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= kMatteWidth || ny >= kMatteHeight) continue;
                    const BGRA8 n = colour(nx, ny);
                    // Distance runs from 0 for equal colours to the square root of 3 between black
                    // and white. Alpha takes no part in it.
                    const double distance = std::hypot(n.r - c0.r, n.g - c0.g, n.b - c0.b) / 255;
                    const double weight = std::exp(-16 * distance) * (dx == 0 && dy == 0 ? 2 : 1);
                    sum += std::clamp<double>(mask(nx, ny), 0, 1) * weight;
                    total += weight;
                }
            }
            // The choke is cut off the bottom and the rest stretched back to full range: with 0.1,
            // a mask of 0.55 becomes 0.45 / 0.9 = 0.5. The clamp catches masks below the choke.
            const double trimmed = std::clamp((sum / total - choke) / (1 - choke), 0.0, 1.0);
            const double restored = compute::widen(compute::narrow(strength(x, y, 0)));
            const double erased = compute::widen(compute::narrow(x == 6 ? strength(x, y, 3) : 0));
            // Restore lifts alpha first and erase caps it afterwards, so erase wins where both are
            // painted.
            const double alpha = std::min(1 - erased, std::max<double>(smoothstep(trimmed), restored));
            const BGRA8 got = out.view.at(x, y);
            ASSERT_NEAR(got.a, byteOf(alpha), 1) << x << "," << y;
            ASSERT_NEAR(got.r, byteOf(c0.r / 255.0 * alpha), 1) << x << "," << y;
            ASSERT_NEAR(got.g, byteOf(c0.g / 255.0 * alpha), 1) << x << "," << y;
            ASSERT_NEAR(got.b, byteOf(c0.b / 255.0 * alpha), 1) << x << "," << y;
        }
    }
}

// A mask of 0.5 shows the direction: a choke of -0.25 gives 0.75 / 1.25 = 0.6 and alpha 165, while
// 0.25 gives 0.25 / 0.75 = 1/3 and alpha 66.
TEST(MetalMatte, ChokeShrinksOrGrowsTheMatte) {
    struct Case {
        float choke;
        // The mask value after the choke but before the smooth curve.
        double trimmed;
    };
    for (const Case& c : {Case{-0.25f, 0.6}, Case{0.25f, 1.0 / 3}, Case{0, 0.5}}) {
        Matted out = run(sourceFrame(uniformGrey), maskOf([](int32_t, int32_t) { return 0.5f; }),
                         corrections(), c.choke);
        EXPECT_EQ(out.view.at(3, 3).a, byteOf(smoothstep(c.trimmed))) << c.choke;
    }
}

TEST(MetalMatte, CorrectionsLiftOrCapAlphaAndEraseWins) {
    struct Case {
        const char* name;
        float mask, restore, erase;
        uint8_t alpha;
    };
    // The expected alphas follow from min(1 - erase, max(model, restore)). A mask of 0.3 gives a
    // model alpha of 0.216, so 0.7 lifts it to 179; an erase of 0.25 leaves 0.75 x 255 = 191.
    const Case cases[] = {
        {"erase over restore", 1, 1, 1, 0},
        {"restore over a low model alpha", 0.3f, 0.7f, 0, 179},  // 0.7 as a half is 0.70020
        {"restore below the model alpha", 1, 0.7f, 0, 255},
        {"erase caps", 1, 0, 0.25f, 191},
    };
    for (const Case& c : cases) {
        Matted out = run(sourceFrame(uniformGrey), maskOf([&](int32_t, int32_t) { return c.mask; }),
                         corrections(c.restore, c.erase), 0);
        EXPECT_EQ(out.view.at(2, 2).a, c.alpha) << c.name;
        EXPECT_NEAR(out.view.at(2, 2).g, byteOf(90.0 / 255 * c.alpha / 255), 1) << c.name;
    }
}

TEST(MetalMatte, RefusesAMaskOfAnotherSizeBeforeAnyWork) {
    auto matte = MetalMatte::create();
    ASSERT_TRUE(matte.ok());
    PixelBuffer output = *PixelBuffer::create(kMatteWidth, kMatteHeight, PixelFormat::bgra);
    auto view = *PlaneView<BGRA8>::of(output);
    // A marker pixel put in before the call; its alpha of 4 must still be there after the refusal.
    view.at(1, 1) = BGRA8{1, 2, 3, 4};
    auto status = (*matte)->process(sourceFrame(uniformGrey),
                                    maskOf([](int32_t, int32_t) { return 1.0f; }, kMatteHeight + 1), output,
                                    corrections(), 0.12f);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), CutoutError::failed("Vision mask dimensions do not match the decoded frame."));
    EXPECT_EQ(view.at(1, 1).a, 4);
}

}  // namespace
}  // namespace kiv::cutout
