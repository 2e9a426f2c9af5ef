/*
 * Pins down the arithmetic of rational media times: comparison, conversion from and to seconds,
 * sums, rescaling, ranges and the mapping of one range onto another. Most tests are tables whose
 * results go through expectIdentical, because a result's timescale is part of the contract and
 * equality alone would let 1/30 pass for 1000/30000. The non-numeric kinds run through all of it,
 * and what overflow gives depends on the operation: sums and products saturate to an infinity,
 * while conversions give invalid.
 */
#include "kiv/foundation/media_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kiv::foundation {
namespace {

// The extremes of the value field; one step beyond either, or negating kMin, leaves the 64-bit
// range.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Goes through make(), which gives an invalid time for a timescale of 0, as the comparison table
// shows with make(5, 0).
MediaTime t(int64_t value, int32_t timescale) {
    return MediaTime::make(value, timescale);
}

// Same kind, value and timescale; operator== alone would accept any equal rational.
void expectIdentical(const MediaTime& actual, const MediaTime& expected, const std::string& label) {
    EXPECT_EQ(actual.kind, expected.kind) << label;
    EXPECT_EQ(actual.value, expected.value) << label;
    EXPECT_EQ(actual.timescale, expected.timescale) << label;
}

TEST(MediaTime, ComparesExactlyAcrossTimescales) {
    struct Case {
        MediaTime a, b;
        std::strong_ordering expected;
    };
    // Numeric times compare as fractions: 1/30 against 1001/30000 is 1 * 30000 = 30000 against
    // 1001 * 30 = 30030, so the first is less. The kinds have a total order, in which two invalid
    // times are equal, unlike two NaNs.
    const std::vector<Case> cases = {
        {t(1, 30), t(1000, 30000), std::strong_ordering::equal},
        {t(1, 30), t(1001, 30000), std::strong_ordering::less},
        {t(-1, 30), t(-1001, 30000), std::strong_ordering::greater},
        {t(0, 1), t(0, 90000), std::strong_ordering::equal},
        // Cross-products beyond 64 bits.
        {t(kMax, 1), t(kMax, 2), std::strong_ordering::greater},
        {t(kMax, 1000000000), t(kMax - 1, 999999999), std::strong_ordering::less},
        {t(kMin, 3), t(kMin, 2), std::strong_ordering::greater},
        // -inf < numeric < +inf < indefinite < invalid.
        {MediaTime::negativeInfinity(), t(kMin, 1), std::strong_ordering::less},
        {t(kMax, 1), MediaTime::positiveInfinity(), std::strong_ordering::less},
        {MediaTime::positiveInfinity(), MediaTime::indefinite(), std::strong_ordering::less},
        {MediaTime::indefinite(), MediaTime::invalid(), std::strong_ordering::less},
        {MediaTime::invalid(), MediaTime::make(5, 0), std::strong_ordering::equal},
        {MediaTime::positiveInfinity(), MediaTime::positiveInfinity(), std::strong_ordering::equal},
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.a.value) + "/" + std::to_string(c.a.timescale) + " vs " +
                                  std::to_string(c.b.value) + "/" + std::to_string(c.b.timescale);
        EXPECT_TRUE((c.a <=> c.b) == c.expected) << label;
        // Equality must agree with the ordering, so times on different timescales are equal when
        // their rationals are.
        EXPECT_EQ(c.a == c.b, c.expected == std::strong_ordering::equal) << label;
    }
}

TEST(MediaTime, FromSecondsRoundsHalfAwayFromZero) {
    struct Case {
        double seconds;
        int32_t timescale;
        MediaTime expected;
    };
    // Halves move away from zero on both sides: -2.5 ticks give -3, where rounding to even would
    // give -2. A finite number of seconds too large for the value, such as 1e300, is invalid,
    // while an infinite one keeps its sign as an infinity.
    const std::vector<Case> cases = {
        {0.5 / 600, 600, t(1, 600)},
        {-0.5 / 600, 600, t(-1, 600)},
        {1.5 / 600, 600, t(2, 600)},
        {-2.5 / 600, 600, t(-3, 600)},
        // Half steps whose product with the timescale is not exactly .5 in binary.
        {1993.5 / 600, 600, t(1994, 600)},
        {-1993.5 / 600, 600, t(-1994, 600)},
        {-1998.5 / 600, 600, t(-1999, 600)},
        {0.49 / 600, 600, t(0, 600)},
        {-0.51 / 600, 600, t(-1, 600)},
        {1.0 / 30, 30000, t(1000, 30000)},
        {29.97, 1000000000, t(29970000000, 1000000000)},
        {1e300, 600, MediaTime::invalid()},
        {1.0, 0, MediaTime::invalid()},
        {std::nan(""), 600, MediaTime::invalid()},
        {HUGE_VAL, 600, MediaTime::positiveInfinity()},
        {-HUGE_VAL, 600, MediaTime::negativeInfinity()},
    };
    for (const auto& c : cases) {
        expectIdentical(MediaTime::fromSeconds(c.seconds, c.timescale), c.expected,
                        std::to_string(c.seconds) + " s at " + std::to_string(c.timescale));
    }
}

TEST(MediaTime, AddsAndSubtractsExactlyOrOnTheFinerTimescale) {
    struct Case {
        const char* label;
        // The result is computed while the table is built; the loop below only compares.
        MediaTime result, expected;
    };
    const MediaTime pinf = MediaTime::positiveInfinity();
    const MediaTime ninf = MediaTime::negativeInfinity();
    // Sums use the least common multiple of the timescales: 1/30 + 1/25 is 5/150 + 6/150 = 11/150.
    // Among special kinds, invalid wins over indefinite, and indefinite over the infinities;
    // opposite infinities cancel to invalid. multiply() keeps the timescale and rounds halves away
    // from zero: 1001 * 3 / 2 = 1501.5 gives 1502. minTime() returns an invalid operand although
    // invalid sorts last, so it is more than a comparison.
    const std::vector<Case> cases = {
        {"same timescale", t(1, 600) + t(2, 600), t(3, 600)},
        {"least common multiple", t(1, 30) + t(1, 25), t(11, 150)},
        {"difference", t(1, 30) - t(1, 25), t(-1, 150)},
        // lcm(2, 2^31-1) does not fit: 1/2 + 1/T is 1073741824.5/T, rounded away from zero.
        {"no common timescale", t(1, 2) + t(1, 2147483647), t(1073741825, 2147483647)},
        {"no common timescale, negative", t(-1, 2) - t(1, 2147483647), t(-1073741825, 2147483647)},
        {"overflow saturates", t(kMax, 1) + t(1, 1), pinf},
        {"negative overflow saturates", t(kMin, 1) - t(1, 1), ninf},
        {"subtracting the most negative value", t(0, 1) - t(kMin, 1), pinf},
        {"negating the most negative value", -t(kMin, 1), pinf},
        {"+inf + numeric", pinf + t(5, 1), pinf},
        {"numeric - +inf", t(5, 1) - pinf, ninf},
        {"+inf + -inf", pinf + ninf, MediaTime::invalid()},
        {"+inf - +inf", pinf - pinf, MediaTime::invalid()},
        {"-inf - +inf", ninf - pinf, ninf},
        {"indefinite + numeric", MediaTime::indefinite() + t(1, 1), MediaTime::indefinite()},
        {"indefinite + +inf", MediaTime::indefinite() + pinf, MediaTime::indefinite()},
        {"invalid + indefinite", MediaTime::invalid() + MediaTime::indefinite(), MediaTime::invalid()},
        {"numeric - invalid", t(1, 1) - MediaTime::invalid(), MediaTime::invalid()},
        {"multiply", multiply(t(1001, 30000), 3, 2), t(1502, 30000)},
        {"multiply by a negative fraction", multiply(t(1001, 30000), 1, -2), t(-501, 30000)},
        {"multiply beyond 64 bits", multiply(t(kMax, 1), 4, 2), pinf},
        {"multiply infinity by zero", multiply(pinf, 0, 1), MediaTime::invalid()},
        {"multiply infinity by a negative", multiply(pinf, -1, 1), ninf},
        {"multiply by zero over zero", multiply(t(1, 1), 0, 0), MediaTime::invalid()},
        {"min", minTime(t(1, 30), t(1, 25)), t(1, 30)},
        {"max", maxTime(t(1, 30), ninf), t(1, 30)},
        {"min with invalid", minTime(t(1, 30), MediaTime::invalid()), MediaTime::invalid()},
        {"max with indefinite", maxTime(pinf, MediaTime::indefinite()), MediaTime::indefinite()},
        {"abs", absTime(t(-7, 3)), t(7, 3)},
        {"abs of -inf", absTime(ninf), pinf},
    };
    // Infinities are checked for value and timescale too, so each operation must return them in
    // the same form as the factory functions.
    for (const auto& c : cases) expectIdentical(c.result, c.expected, c.label);
}

TEST(MediaTime, ConvertsScaleWithEachRounding) {
    struct Case {
        MediaTime time;
        int32_t timescale;
        Rounding rounding;
        MediaTime expected;
    };
    using R = Rounding;
    // One third on a timescale of 10 is 3.33 ticks, which tells the modes apart: awayFromZero and
    // up give 4, the others 3. The negative case separates down (-4) from towardZero (-3) and up
    // (-3) from awayFromZero (-4). Rescaling never saturates here: kMax seconds in halves does not
    // fit and is invalid, as is a timescale of 0. An infinity comes back unchanged.
    const std::vector<Case> cases = {
        {t(1, 3), 10, R::halfAwayFromZero, t(3, 10)},
        {t(1, 3), 10, R::towardZero, t(3, 10)},
        {t(1, 3), 10, R::awayFromZero, t(4, 10)},
        {t(1, 3), 10, R::down, t(3, 10)},
        {t(1, 3), 10, R::up, t(4, 10)},
        {t(-1, 3), 10, R::halfAwayFromZero, t(-3, 10)},
        {t(-1, 3), 10, R::towardZero, t(-3, 10)},
        {t(-1, 3), 10, R::awayFromZero, t(-4, 10)},
        {t(-1, 3), 10, R::down, t(-4, 10)},
        {t(-1, 3), 10, R::up, t(-3, 10)},
        {t(5, 10), 1, R::halfAwayFromZero, t(1, 1)},
        {t(-5, 10), 1, R::halfAwayFromZero, t(-1, 1)},
        {t(1001, 30000), 600, R::halfAwayFromZero, t(20, 600)},
        {t(kMax, 1), 2, R::halfAwayFromZero, MediaTime::invalid()},
        {t(1, 1), 0, R::halfAwayFromZero, MediaTime::invalid()},
        {MediaTime::positiveInfinity(), 600, R::up, MediaTime::positiveInfinity()},
    };
    for (const auto& c : cases) {
        expectIdentical(c.time.convertScale(c.timescale, c.rounding), c.expected,
                        std::to_string(c.time.value) + "/" + std::to_string(c.time.timescale) + " to " +
                            std::to_string(c.timescale) + " rounding " + std::to_string(int(c.rounding)));
    }
}

TEST(MediaTime, SecondsOfEachKind) {
    // The division may round, so this allows the few units in the last place that EXPECT_DOUBLE_EQ
    // tolerates; the infinities below must match exactly.
    EXPECT_DOUBLE_EQ(t(1001, 30000).seconds(), 1001.0 / 30000);
    EXPECT_EQ(MediaTime::positiveInfinity().seconds(), HUGE_VAL);
    EXPECT_EQ(MediaTime::negativeInfinity().seconds(), -HUGE_VAL);
    // Both kinds become NaN, so seconds() cannot tell indefinite from invalid. NaN differs from
    // itself, hence isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
    EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
}

TEST(MediaTimeRange, ContainsAndIntersects) {
    // The second member is a duration, not an end: 1 s plus 2 s ends at 3 s. The start belongs to
    // the range and the end does not, so 600/600 is inside, as is 2999/1000, but 3/1 is outside.
    const auto range = MediaTimeRange{t(1, 1), t(2, 1)};  // [1 s, 3 s)
    EXPECT_TRUE(range.contains(t(600, 600)));
    EXPECT_TRUE(range.contains(t(2999, 1000)));
    EXPECT_FALSE(range.contains(t(3, 1)));
    EXPECT_FALSE(range.contains(t(999, 1000)));
    EXPECT_FALSE(range.contains(MediaTime::invalid()));
    EXPECT_EQ(range.end(), t(3, 1));

    // [1 s, 3 s) and [2 s, 10 s) share [2 s, 3 s), which is 1 s long.
    const auto overlap = range.intersection(MediaTimeRange::fromStartEnd(t(2, 1), t(10, 1)));
    ASSERT_TRUE(overlap.has_value());
    EXPECT_EQ(overlap->start, t(2, 1));
    EXPECT_EQ(overlap->duration, t(1, 1));

    // Ranges that merely touch, [1 s, 3 s) and [3 s, 4 s), give an empty range, not nullopt. A
    // caller that wants shared time must check isEmpty() as well as has_value().
    const auto touching = range.intersection(MediaTimeRange{t(3, 1), t(1, 1)});
    ASSERT_TRUE(touching.has_value());
    EXPECT_TRUE(touching->isEmpty());

    // Here a gap of 1 s lies between the ranges, so there is no intersection at all; an invalid
    // start gives the same answer.
    EXPECT_FALSE(range.intersection(MediaTimeRange{t(4, 1), t(1, 1)}).has_value());
    EXPECT_FALSE(range.intersection(MediaTimeRange{MediaTime::invalid(), t(1, 1)}).has_value());
    // A negative duration makes a range invalid, even with a valid start.
    EXPECT_FALSE((MediaTimeRange{t(0, 1), t(-1, 1)}).isValid());
}

TEST(MediaTimeRange, MapsTimesAndDurationsOntoTheTargetStartTimescale) {
    struct Case {
        const char* label;
        MediaTime result, expected;
    };
    // 10 s of a 600-scale source onto 20 s starting at 100 s in a 90 kHz timeline.
    const MediaTimeRange source{t(0, 600), t(6000, 600)};
    // The target is twice as long as the source, so 5 s maps to 100 + 5 * 2 = 110 s, or
    // 9900000/90000. Times before the source range extrapolate: -1 s gives 98 s. The duration has
    // timescale 1, but results take that of the start.
    const MediaTimeRange target{t(9000000, 90000), t(20, 1)};
    // Two seconds squeezed into one, on a target whose start has timescale 1, to see the rounding.
    const MediaTimeRange twoSeconds{t(0, 1), t(2, 1)};
    // One second maps to half a tick, and halves go away from zero: 0.5 gives 1, -0.5 gives -1,
    // and a duration of 3 s gives 1.5 and so 2.
    const MediaTimeRange oneSecond{t(0, 1), t(1, 1)};
    // A 29.97 frames-per-second timeline onto exact 30 frames per second.
    const MediaTimeRange ntsc{t(0, 30000), t(1001 * 300, 30000)};
    // Both timelines hold 300 frames, 10.01 s against 10 s, so frame 17 must land exactly on 17/30
    // with no drift from rounding.
    const MediaTimeRange thirty{t(0, 30), t(300, 30)};
    // mapDuration() scales without adding the target's start: 1 s becomes 2 s, not 102 s. An empty
    // source has no scale to divide by and gives invalid, while infinite and invalid times pass
    // through.
    const std::vector<Case> cases = {
        {"time", mapTime(t(3000, 600), source, target), t(9900000, 90000)},
        {"time before the range", mapTime(t(-600, 600), source, target), t(8820000, 90000)},
        {"duration", mapDuration(t(600, 600), source, target), t(180000, 90000)},
        {"half a tick rounds up", mapTime(t(1, 1), twoSeconds, oneSecond), t(1, 1)},
        {"half a tick rounds down when negative", mapTime(t(-1, 1), twoSeconds, oneSecond), t(-1, 1)},
        {"duration half a tick", mapDuration(t(3, 1), twoSeconds, oneSecond), t(2, 1)},
        {"frame to frame", mapTime(t(1001 * 17, 30000), ntsc, thirty), t(17, 30)},
        {"frame duration", mapDuration(t(1001, 30000), ntsc, thirty), t(1, 30)},
        {"empty source range", mapTime(t(1, 1), MediaTimeRange{t(0, 1), t(0, 1)}, target),
         MediaTime::invalid()},
        {"infinite time", mapTime(MediaTime::positiveInfinity(), source, target),
         MediaTime::positiveInfinity()},
        {"invalid time", mapDuration(MediaTime::invalid(), source, target), MediaTime::invalid()},
    };
    for (const auto& c : cases) expectIdentical(c.result, c.expected, c.label);

    // Intermediates beyond 128 bits fall back to floating point instead of overflowing; the exact
    // answer is 536870914.25 s.
    const MediaTime huge =
        mapTime(t(kMax / 2, 2147483647), MediaTimeRange{t(0, 2147483629), t(kMax, 2147483587)},
                MediaTimeRange{t(0, 1), t(kMax / 4, 2147483579)});
    // The fallback must still give a numeric time, neither saturated nor invalid.
    ASSERT_TRUE(huge.isNumeric());
    // The target starts at 0/1, so the result is in whole seconds, and the quarter second is
    // rounded off.
    EXPECT_EQ(huge.timescale, 1);
    EXPECT_EQ(huge.value, 536870914);
}

}  // namespace
}  // namespace kiv::foundation
