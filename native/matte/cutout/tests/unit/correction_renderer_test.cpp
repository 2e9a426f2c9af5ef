/*
 * Draws correction strokes on a 1920 x 1080 frame and reads the two half-float planes back, one
 * for restore and one for erase. Stroke positions are fractions of the frame's width and height,
 * while a radius is a fraction of the shorter side. Most checks go through draw, which makes a
 * renderer, renders one instant and wraps the planes in Drawn for reading; the tracking test also
 * looks at the brush lists, where moves and scales show before any pixel is painted.
 */
#include "kiv/cutout/correction_renderer.hpp"

#include <gtest/gtest.h>

namespace kiv::cutout {
namespace {
using compute::Half;
using compute::PlaneView;

constexpr int32_t kFrameWidth = 1920, kFrameHeight = 1080;

CorrectionStroke stroke(CorrectionMode mode, float radius, float softness,
                        std::vector<CorrectionPoint> points,
                        std::optional<CorrectionTrack> track = std::nullopt) {
    CorrectionStroke s;
    s.mode = mode;
    s.radius = radius;
    s.softness = softness;
    s.points = std::move(points);
    s.track = std::move(track);
    return s;
}

CorrectionStroke restoreDot(float radius, float softness, float x = 0.5f, float y = 0.5f) {
    return stroke(CorrectionMode::restore, radius, softness, {{x, y}});
}

struct Drawn {
    CorrectionTextures textures;
    float restore(int32_t x, int32_t y) const {
        return compute::widen(PlaneView<Half>::of(textures.restore)->at(x, y));
    }
    float erase(int32_t x, int32_t y) const {
        return compute::widen(PlaneView<Half>::of(textures.erase)->at(x, y));
    }
    // Counts pixels whose half-float bits are not all zero, so even the faintest paint is counted.
    int64_t painted(bool restorePlane) const {
        auto view = *PlaneView<Half>::of(restorePlane ? textures.restore : textures.erase);
        int64_t count = 0;
        for (int32_t y = 0; y < view.height(); ++y)
            for (int32_t x = 0; x < view.width(); ++x) count += view.at(x, y).bits != 0;
        return count;
    }
};

// Uses EXPECT because the ASSERT macros need a function returning void.
Drawn draw(std::vector<CorrectionStroke> strokes, double seconds = 0) {
    auto renderer = CorrectionRenderer::create(compute::ComputeDevice::systemDefault(), kFrameWidth,
                                               kFrameHeight, std::move(strokes));
    EXPECT_TRUE(renderer.ok());
    auto textures = (*renderer)->render(seconds);
    EXPECT_TRUE(textures.ok()) << (textures.ok() ? "" : textures.error().errorDescription());
    EXPECT_EQ(textures->restore.pixelFormat(), media::PixelFormat::l00h);
    EXPECT_EQ(textures->restore.width(), kFrameWidth);
    EXPECT_EQ(textures->erase.height(), kFrameHeight);
    return Drawn{std::move(*textures)};
}

TEST(CorrectionRenderer, HardDiscCoversPixelCentresWithinTheRadius) {
    // 0.1 of the 1080-pixel side: 108 pixels around (960, 540).
    const Drawn d = draw({restoreDot(0.1f, 0)});
    // The centre (960, 540) is a corner shared by four pixels, so the pixel at offset n has its
    // centre at n + 0.5. Offsets 107 and -108 are both 107.5 away and inside 108, while 108 and
    // -109 are 108.5 away and outside. On the diagonal, 75.5 * 1.414 is 106.8, inside, and 76.5 *
    // 1.414 is 108.2, outside.
    for (auto [dx, dy, value] : {std::tuple{0, 0, 1.0f},
                                 {107, 0, 1.0f},
                                 {-108, 0, 1.0f},
                                 {0, 107, 1.0f},
                                 {0, -108, 1.0f},
                                 {108, 0, 0.0f},
                                 {109, 0, 0.0f},
                                 {0, 108, 0.0f},
                                 {-109, 0, 0.0f},
                                 {75, 75, 1.0f},
                                 {76, 76, 0.0f}}) {
        EXPECT_EQ(d.restore(960 + dx, 540 + dy), value) << dx << "," << dy;
    }
    // A restore stroke leaves the erase plane untouched.
    EXPECT_EQ(d.painted(false), 0);
}

TEST(CorrectionRenderer, SoftDiscFallsLinearlyToTheEdge) {
    const Drawn d = draw({restoreDot(0.1f, 1)});
    EXPECT_NEAR(d.restore(960, 540), 1, 0.01);
    // The strength is 1 - distance / 108. This pixel's centre is 54.5 away, giving 0.495, and its
    // mirror below is 53.5 away, giving 0.505, so both fit the tolerance.
    EXPECT_NEAR(d.restore(960 + 54, 540), 0.5, 0.01);
    EXPECT_NEAR(d.restore(960 - 54, 540), 0.5, 0.01);
    EXPECT_NEAR(d.restore(960 + 107, 540), 0, 0.01);
    EXPECT_EQ(d.restore(960 + 108, 540), 0);
    // Half softness: full strength out to half the radius.
    const Drawn half = draw({restoreDot(0.1f, 0.5f)});
    // The centre is 53.5 away, just within the full-strength core of 54. Beyond the core the fall
    // to zero takes the other 54 pixels, hence the factor 2 in the next check: 80.5 away gives
    // about 0.51.
    EXPECT_EQ(half.restore(960 + 53, 540), 1);
    EXPECT_NEAR(half.restore(960 + 80, 540), 2 * (1 - 80.5 / 108), 0.01);
}

TEST(CorrectionRenderer, TinyRadiusStillPaintsOnePixel) {
    // This radius is 0.108 pixels, while the nearest pixel centres are 0.707 away, so nothing
    // would show unless the radius were raised. The count of 4 also limits the raise: the next
    // centres are 1.58 away.
    const Drawn d = draw({restoreDot(0.0001f, 0)});
    EXPECT_EQ(d.restore(960, 540), 1);
    EXPECT_EQ(d.restore(959, 539), 1);
    EXPECT_EQ(d.painted(true), 4);  // the pixel centres within one pixel of the corner they share
}

TEST(CorrectionRenderer, OverlapsCombineByMaximum) {
    // Two soft discs either side of the probe, each giving about 0.6 there: the pair gives the
    // larger of the two, not their sum.
    const float left = 0.5f - 43.0f / kFrameWidth, right = 0.5f + 43.0f / kFrameWidth;
    // The left disc is centred at x 917, 43.5 from the probe's centre at 960.5, giving 0.597; the
    // right one at 1003 is 42.5 away, giving 0.606. A sum would pass 1.
    const float a = draw({restoreDot(0.1f, 1, left)}).restore(960, 540);
    const float b = draw({restoreDot(0.1f, 1, right)}).restore(960, 540);
    EXPECT_NEAR(a, 0.6, 0.02);
    EXPECT_NEAR(b, 0.6, 0.02);
    const Drawn two = draw({restoreDot(0.1f, 1, left), restoreDot(0.1f, 1, right)});
    // Exact equality holds because a maximum returns one of its inputs unchanged.
    EXPECT_EQ(two.restore(960, 540), std::max(a, b));
    // One stroke's points overlap the same way.
    const Drawn stroked = draw({stroke(CorrectionMode::restore, 0.1f, 1, {{left, 0.5f}, {right, 0.5f}})});
    EXPECT_EQ(stroked.restore(960, 540), std::max(a, b));
}

TEST(CorrectionRenderer, TrackedStrokesMoveAndScaleAboutTheirCentroid) {
    CorrectionTrack right;
    // Each keyframe starts with its time, the shift in x and y, and the scale. At 1 second the
    // shift of 0.5 would carry the point from 0.9 to 1.4, outside the frame.
    right.keyframes = {{0, 0, 0, 1, 1}, {1, 0.5f, 0, 1, 1}};
    auto renderer =
        CorrectionRenderer::create(compute::ComputeDevice::systemDefault(), kFrameWidth, kFrameHeight,
                                   {stroke(CorrectionMode::restore, 0.1f, 0, {{0.9f, 0.5f}}, right)});
    ASSERT_TRUE(renderer.ok());
    EXPECT_FLOAT_EQ((*renderer)->brushes(0).restore.at(0).centerX, 0.9f);
    EXPECT_FLOAT_EQ((*renderer)->brushes(1).restore.at(0).centerX, 1.0f);  // pinned on the edge
    auto textures = (*renderer)->render(1);
    ASSERT_TRUE(textures.ok());
    const Drawn d{std::move(*textures)};
    // The disc is now centred on x 1920, the frame's right edge. Column 1812 has its centre 107.5
    // away and is painted; column 1811 is 108.5 away and is not.
    EXPECT_EQ(d.restore(kFrameWidth - 1, 540), 1);
    EXPECT_EQ(d.restore(kFrameWidth - 108, 540), 1);
    EXPECT_EQ(d.restore(kFrameWidth - 109, 540), 0);
    // About 18322 pixels; the tolerance of 400 allows for the stepped rim.
    EXPECT_NEAR(double(d.painted(true)), 3.14159 * 108 * 108 / 2, 400);  // a half disc

    CorrectionTrack doubled;
    // A single keyframe: shift by (0.1, -0.1) and double the distances from the centroid, which is
    // (0.5, 0.5) for the three points below. All three lie at the centroid's height, so scaling
    // leaves y alone and the shift alone makes it 0.4.
    doubled.keyframes = {{0, 0.1f, -0.1f, 2, 1}};
    auto scaled = CorrectionRenderer::create(
        compute::ComputeDevice::systemDefault(), kFrameWidth, kFrameHeight,
        {stroke(CorrectionMode::erase, 0.05f, 0.2f, {{0.4f, 0.5f}, {0.5f, 0.5f}, {0.6f, 0.5f}}, doubled)});
    ASSERT_TRUE(scaled.ok());
    const BrushLists lists = (*scaled)->brushes(0);
    ASSERT_EQ(lists.erase.size(), 3u);
    EXPECT_TRUE(lists.restore.empty());
    const float expectedX[] = {0.4f, 0.6f, 0.8f};  // 0.1 + 0.5 + 2 x (x - 0.5)
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(lists.erase[i].centerX, expectedX[i], 1e-6) << i;
        EXPECT_NEAR(lists.erase[i].centerY, 0.4f, 1e-6) << i;
        EXPECT_EQ(lists.erase[i].radius, 0.05f);  // not scaled
        // The full-strength share of the radius, 1 - softness.
        EXPECT_FLOAT_EQ(lists.erase[i].inner, 0.8f);
    }
}

TEST(CorrectionRenderer, ModesGoToTheirOwnPlanesAndNothingLeavesThemZero) {
    // With no strokes both planes still come back, filled with zeros.
    const Drawn none = draw({});
    EXPECT_EQ(none.painted(true), 0);
    EXPECT_EQ(none.painted(false), 0);

    const Drawn both = draw({restoreDot(0.05f, 0), stroke(CorrectionMode::erase, 0.05f, 0, {{0.5f, 0.5f}})});
    EXPECT_EQ(both.restore(960, 540), 1);
    EXPECT_EQ(both.erase(960, 540), 1);
    // The same disc in both modes paints the same number of pixels, so neither stroke takes
    // anything from the other's plane.
    EXPECT_EQ(both.painted(true), both.painted(false));
    // The centres are at x 480 and 1440 with a radius of 54 pixels, so the discs are far from
    // touching and a stroke in the wrong plane would show.
    const Drawn apart =
        draw({restoreDot(0.05f, 0, 0.25f), stroke(CorrectionMode::erase, 0.05f, 0, {{0.75f, 0.5f}})});
    EXPECT_EQ(apart.restore(480, 540), 1);
    EXPECT_EQ(apart.erase(480, 540), 0);
    EXPECT_EQ(apart.restore(1440, 540), 0);
    EXPECT_EQ(apart.erase(1440, 540), 1);
}

}  // namespace
}  // namespace kiv::cutout
