/*
 * Checks the ToneCurve formulas at known points and for their overall shape, without converting
 * any picture.
 */
#include <gtest/gtest.h>

#include "kiv/compute/tone_map.hpp"

namespace kiv::compute {
namespace {

TEST(ToneCurve, KeepsLightBelowTheKneeAndCompressesHighlightsOntoReferenceWhite) {
    // These levels lie below the knee. The fixed part of the tolerance is for 0, where the
    // relative part vanishes.
    for (double nits : {0.0, 1.0, 26.0, 80.0})
        EXPECT_NEAR(ToneCurve::eetf(nits), nits, nits * 1e-6 + 1e-9) << nits;
    EXPECT_NEAR(ToneCurve::eetf(ToneCurve::kSourcePeakNits), ToneCurve::kReferenceWhiteNits, 1e-6);
    EXPECT_NEAR(ToneCurve::eetf(4000), ToneCurve::kReferenceWhiteNits,
                1e-6);  // beyond the source peak: clipped
    // In steps of one nit the curve must never fall and never rise above reference white, which
    // would expose a spline that overshoots.
    double previous = 0;
    for (double nits = 1; nits <= 1000; nits += 1) {
        const double mapped = ToneCurve::eetf(nits);
        EXPECT_GE(mapped, previous) << nits;
        EXPECT_LE(mapped, ToneCurve::kReferenceWhiteNits + 1e-6) << nits;
        previous = mapped;
    }
}

TEST(ToneCurve, InvertsPq) {
    for (double nits : {0.0, 0.1, 26.0, 203.0, 1000.0, 10000.0})
        EXPECT_NEAR(ToneCurve::pqToNits(ToneCurve::nitsToPq(nits)), nits, nits * 1e-9 + 1e-9);
    EXPECT_NEAR(ToneCurve::nitsToPq(203), 0.58, 0.01);  // BT.2408 reference white
}

TEST(ToneCurve, DecodesHlg) {
    EXPECT_DOUBLE_EQ(ToneCurve::hlgToScene(0), 0);
    EXPECT_NEAR(ToneCurve::hlgToScene(0.5), 1.0 / 12, 1e-12);  // where the two segments meet
    // The tolerance is looser here because the curve's rounded constants reach 1 only
    // approximately.
    EXPECT_NEAR(ToneCurve::hlgToScene(1), 1, 1e-6);
}

}  // namespace
}  // namespace kiv::compute
