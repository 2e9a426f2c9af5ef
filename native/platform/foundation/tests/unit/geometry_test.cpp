/*
 * Checks affine transforms and rectangles against results worked out by hand. Points are row
 * vectors, so x' = a*x + c*y + tx and y' = b*x + d*y + ty, and a chain of transforms reads from
 * left to right. Rectangles may carry negative sizes, and the operations tested here treat them as
 * the same area with a positive size. Results that go through sine, cosine or division are
 * compared with a tolerance, the others exactly.
 */
#include "kiv/foundation/geometry.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

namespace kiv::foundation {
namespace {

constexpr double kHalfTurn = std::numbers::pi;
constexpr double kQuarterTurn = std::numbers::pi / 2;

// The translation gets a looser tolerance because it reaches 1920 in these tests, and rounding
// errors grow with the size of the numbers.
void expectNear(const AffineTransform& actual, const AffineTransform& expected, const std::string& label) {
    EXPECT_NEAR(actual.a, expected.a, 1e-12) << label;
    EXPECT_NEAR(actual.b, expected.b, 1e-12) << label;
    EXPECT_NEAR(actual.c, expected.c, 1e-12) << label;
    EXPECT_NEAR(actual.d, expected.d, 1e-12) << label;
    EXPECT_NEAR(actual.tx, expected.tx, 1e-9) << label;
    EXPECT_NEAR(actual.ty, expected.ty, 1e-9) << label;
}

// Compares origin and size as stored, so an expected rectangle must already be in its standard
// form.
void expectNear(const Rect& actual, const Rect& expected, const std::string& label) {
    EXPECT_NEAR(actual.origin.x, expected.origin.x, 1e-9) << label;
    EXPECT_NEAR(actual.origin.y, expected.origin.y, 1e-9) << label;
    EXPECT_NEAR(actual.size.width, expected.size.width, 1e-9) << label;
    EXPECT_NEAR(actual.size.height, expected.size.height, 1e-9) << label;
}

TEST(AffineTransform, AppliesInTheRowVectorConvention) {
    const AffineTransform t{1, 2, 3, 4, 5, 6};
    // The point gives (315, 426). The size gives (310, 420), because an extent has no position and
    // leaves out the translation.
    EXPECT_EQ(t.apply(Point{10, 100}), (Point{1 * 10 + 3 * 100 + 5, 2 * 10 + 4 * 100 + 6}));
    EXPECT_EQ(t.apply(Size{10, 100}), (Size{1 * 10 + 3 * 100, 2 * 10 + 4 * 100}));

    // A positive angle turns the x axis towards the y axis. The cosine of the rounded quarter turn
    // is about 6e-17 rather than zero, hence the tolerance.
    const Point turned = AffineTransform::rotation(kQuarterTurn).apply(Point{1, 0});
    EXPECT_NEAR(turned.x, 0, 1e-15);
    EXPECT_NEAR(turned.y, 1, 1e-15);
}

TEST(AffineTransform, ConcatenatesThisThenTheOther) {
    const auto move = AffineTransform::translation(10, 0);
    const auto grow = AffineTransform::scale(2, 3);
    // Moving first gives (1 + 10) * 2 = 22; growing first gives 1 * 2 + 10 = 12. Swapping the
    // operands inside concatenating would exchange the two results.
    EXPECT_EQ(move.concatenating(grow).apply(Point{1, 1}), (Point{22, 3}));
    EXPECT_EQ(grow.concatenating(move).apply(Point{1, 1}), (Point{12, 3}));

    // Any chain gives what applying its steps one by one gives.
    const AffineTransform steps[] = {AffineTransform::rotation(0.3), {1, 2, 3, 4, 5, 6}, move, grow};
    // The loop relies on a default-constructed transform being the identity.
    AffineTransform chain;
    Point stepwise{7, -2};
    for (const auto& step : steps) {
        chain = chain.concatenating(step);
        stepwise = step.apply(stepwise);
    }
    const Point chained = chain.apply(Point{7, -2});
    EXPECT_NEAR(chained.x, stepwise.x, 1e-9);
    EXPECT_NEAR(chained.y, stepwise.y, 1e-9);
}

TEST(AffineTransform, InvertsAndRecognisesIdentity) {
    // The last entry has a = d = 0 but determinant 0 * 0 - (-1) * 1 = 1, so an inverse must not
    // divide by a or d alone.
    const std::vector<AffineTransform> invertible = {
        AffineTransform::translation(-3, 8),
        AffineTransform::scale(2, -0.5),
        AffineTransform::rotation(kQuarterTurn).concatenating(AffineTransform::translation(1920, 0)),
        {1, 2, 3, 4, 5, 6},
        {0, -1, 1, 0, 0, 1080},
    };
    for (const auto& t : invertible) {
        const std::string label = std::to_string(t.a) + " " + std::to_string(t.b) + " " +
                                  std::to_string(t.c) + " " + std::to_string(t.d) + " " +
                                  std::to_string(t.tx) + " " + std::to_string(t.ty);
        expectNear(t.concatenating(t.inverted()), AffineTransform::identity(), label);
        expectNear(t.inverted().concatenating(t), AffineTransform::identity(), label);
    }
    // The determinant is 1 * 4 - 2 * 2 = 0. The inverse then hands back the transform unchanged
    // and signals nothing, so callers can't tell from the call itself that it failed.
    const AffineTransform singular{1, 2, 2, 4, 5, 6};
    EXPECT_EQ(singular.inverted(), singular);

    EXPECT_TRUE(AffineTransform::identity().isIdentity());
    EXPECT_TRUE(AffineTransform::translation(0, 0).isIdentity());
    // The identity check is exact: even a shift of 1e-9 counts as a transform.
    EXPECT_FALSE(AffineTransform::translation(0, 1e-9).isIdentity());
    EXPECT_FALSE(AffineTransform::rotation(kHalfTurn).isIdentity());
}

TEST(Rect, StandardisesAndBoundsTransformedRects) {
    // The origin moves to the smallest corner, 10 - 4 = 6 and 10 - 6 = 4. The edge and width
    // accessors answer for this standard form too, so maxX is 6 + 4 = 10.
    EXPECT_EQ(Rect::make(10, 10, -4, -6).standardized(), Rect::make(6, 4, 4, 6));
    EXPECT_EQ(Rect::make(10, 10, -4, -6).maxX(), 10);
    EXPECT_EQ(Rect::make(10, 10, -4, -6).width(), 4);

    struct Case {
        const char* label;
        Rect rect;
        AffineTransform transform;
        Rect expected;
    };
    // The result is the upright box around the four transformed corners. For the eighth turn the
    // corners land on (0, 0), (√2, √2), (0, 2√2) and (-√2, √2), so the box is wider than the
    // square itself.
    const std::vector<Case> cases = {
        {"identity", Rect::make(1, 2, 3, 4), AffineTransform::identity(), Rect::make(1, 2, 3, 4)},
        {"negative size", Rect::make(4, 6, -3, -4), AffineTransform::identity(), Rect::make(1, 2, 3, 4)},
        {"quarter turn", Rect::make(0, 0, 4, 2), AffineTransform::rotation(kQuarterTurn),
         Rect::make(-2, 0, 2, 4)},
        // A portrait video track: turned a quarter and moved back into view.
        {"track matrix", Rect::make(0, 0, 1920, 1080), AffineTransform{0, 1, -1, 0, 1080, 0},
         Rect::make(0, 0, 1080, 1920)},
        {"mirror", Rect::make(1, 1, 2, 2), AffineTransform::scale(-1, 1), Rect::make(-3, 1, 2, 2)},
        {"eighth turn", Rect::make(0, 0, 2, 2), AffineTransform::rotation(kQuarterTurn / 2),
         Rect::make(-std::numbers::sqrt2, 0, 2 * std::numbers::sqrt2, 2 * std::numbers::sqrt2)},
    };
    for (const auto& c : cases) expectNear(c.rect.applying(c.transform), c.expected, c.label);
}

TEST(Rect, IntersectsAndContains) {
    const Rect r = Rect::make(0, 0, 10, 10);
    EXPECT_EQ(r.intersection(Rect::make(5, -5, 10, 10)), Rect::make(5, 0, 5, 5));
    // The negative width stands for x from 5 to 15, which leaves 5 to 10 after clipping.
    EXPECT_EQ(r.intersection(Rect::make(15, 5, -10, 10)), Rect::make(5, 5, 5, 5));
    // Rectangles that only share an edge meet in an empty one; those lying apart give the default
    // rectangle.
    EXPECT_TRUE(r.intersection(Rect::make(10, 0, 5, 5)).isEmpty());
    EXPECT_EQ(r.intersection(Rect::make(20, 20, 5, 5)), Rect{});
    EXPECT_TRUE(r.contains(Point{0, 0}));
    EXPECT_TRUE(r.contains(Point{9.5, 9.5}));
    // The lower edges belong to the rectangle and the upper ones don't, so a point on the border
    // of two adjoining rectangles lies in just one.
    EXPECT_FALSE(r.contains(Point{10, 5}));
    EXPECT_TRUE(Rect::make(10, 10, -10, -10).contains(Point{0, 0}));
    EXPECT_TRUE(Rect::make(3, 3, 0, 5).isEmpty());
}

}  // namespace
}  // namespace kiv::foundation
