#include "kiv/foundation/media_time.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kiv::foundation {

namespace {

// Every product in this file is at most a 64-bit value times a 32-bit timescale times another
// 32-bit timescale (< 2^126), so 128-bit arithmetic never overflows where it is used unchecked.
using Int128 = __int128;

constexpr Int128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr Int128 kInt64Min = std::numeric_limits<int64_t>::min();

bool fitsInt64(Int128 v) {
    return v >= kInt64Min && v <= kInt64Max;
}

Int128 abs128(Int128 v) {
    return v < 0 ? -v : v;
}

Int128 gcd128(Int128 a, Int128 b) {
    a = abs128(a);
    b = abs128(b);
    while (b != 0) {
        Int128 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// num / den rounded as asked; den must not be zero.
Int128 divideRounded(Int128 num, Int128 den, Rounding rounding) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const Int128 quotient = num / den;  // truncates toward zero
    const Int128 remainder = num % den;
    if (remainder == 0) return quotient;
    const Int128 awayStep = num < 0 ? -1 : 1;
    switch (rounding) {
        case Rounding::towardZero:
            return quotient;
        case Rounding::awayFromZero:
            return quotient + awayStep;
        case Rounding::down:
            return num < 0 ? quotient - 1 : quotient;
        case Rounding::up:
            return num > 0 ? quotient + 1 : quotient;
        case Rounding::halfAwayFromZero:
            break;
    }
    // Written as |r| >= den - |r| so that doubling the remainder can never overflow.
    const Int128 r = abs128(remainder);
    return r >= den - r ? quotient + awayStep : quotient;
}

// A numeric result whose value does not fit in 64 bits saturates to the infinity of its sign.
MediaTime fromWide(Int128 value, int32_t timescale) {
    if (!fitsInt64(value)) return value > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
    return MediaTime::make(static_cast<int64_t>(value), timescale);
}

int rank(MediaTimeKind kind) {
    switch (kind) {
        case MediaTimeKind::negativeInfinity:
            return 0;
        case MediaTimeKind::numeric:
            return 1;
        case MediaTimeKind::positiveInfinity:
            return 2;
        case MediaTimeKind::indefinite:
            return 3;
        case MediaTimeKind::invalid:
            return 4;
    }
    return 4;
}

MediaTime infinity(int sign) {
    return sign > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
}

int infinitySign(const MediaTime& t) {
    return t.isPositiveInfinity() ? 1 : -1;
}

// a + direction * b, with b's sign applied in 128 bits so that the most negative value needs no negation.
MediaTime addSigned(const MediaTime& a, const MediaTime& b, int direction) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();
    const bool aInfinite = !a.isNumeric();
    const bool bInfinite = !b.isNumeric();
    if (aInfinite && bInfinite) {
        const int aSign = infinitySign(a);
        const int bSign = infinitySign(b) * direction;
        return aSign == bSign ? infinity(aSign) : MediaTime::invalid();
    }
    if (aInfinite) return a;
    if (bInfinite) return infinity(infinitySign(b) * direction);

    const Int128 av = a.value;
    const Int128 bv = Int128{b.value} * direction;
    if (a.timescale == b.timescale) return fromWide(av + bv, a.timescale);

    const int64_t common = static_cast<int64_t>(a.timescale) /
                           static_cast<int64_t>(gcd128(a.timescale, b.timescale)) * b.timescale;
    if (common <= std::numeric_limits<int32_t>::max()) {
        return fromWide(av * (common / a.timescale) + bv * (common / b.timescale),
                        static_cast<int32_t>(common));
    }
    // No exact common timescale fits: the exact sum lands on the finer of the two timescales.
    const int32_t target = a.timescale > b.timescale ? a.timescale : b.timescale;
    const Int128 num = av * b.timescale + bv * a.timescale;
    const Int128 den = Int128{a.timescale} * b.timescale;
    return fromWide(divideRounded(num * target, den, Rounding::halfAwayFromZero), target);
}

// An exact fraction with a positive denominator, kept reduced. Operations report overflow instead of
// wrapping, so the range mapping can fall back to long double for extreme inputs.
struct Fraction {
    Int128 num = 0;
    Int128 den = 1;
};

Fraction fractionOf(const MediaTime& t) {
    return {t.value, t.timescale};
}

std::optional<Fraction> reduced(Int128 num, Int128 den) {
    if (den == 0) return std::nullopt;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const Int128 g = gcd128(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    return Fraction{num, den};
}

std::optional<Fraction> add(const Fraction& a, const Fraction& b) {
    const Int128 g = gcd128(a.den, b.den);
    Int128 left = 0, right = 0, num = 0, den = 0;
    if (__builtin_mul_overflow(a.num, b.den / g, &left) || __builtin_mul_overflow(b.num, a.den / g, &right) ||
        __builtin_add_overflow(left, right, &num) || __builtin_mul_overflow(a.den / g, b.den, &den)) {
        return std::nullopt;
    }
    return reduced(num, den);
}

std::optional<Fraction> multiplyFractions(const Fraction& a, const Fraction& b) {
    // Cross-cancelling first keeps the intermediate products as small as they can be.
    const Int128 g1 = a.num == 0 ? 1 : gcd128(a.num, b.den);
    const Int128 g2 = b.num == 0 ? 1 : gcd128(b.num, a.den);
    Int128 num = 0, den = 0;
    if (__builtin_mul_overflow(a.num / g1, b.num / g2, &num) ||
        __builtin_mul_overflow(a.den / g2, b.den / g1, &den)) {
        return std::nullopt;
    }
    return reduced(num, den);
}

long double toLongDouble(const MediaTime& t) {
    return static_cast<long double>(t.value) / static_cast<long double>(t.timescale);
}

// Rounds `offset + scale * (x - origin)` onto `timescale`. The result is exact in rationals and
// rounded half away from zero once; only when an intermediate exceeds 128 bits does it fall back to
// long double arithmetic, which then decides the last tick.
MediaTime mapLinear(const MediaTime& x, const MediaTime& origin, const MediaTime& offset,
                    const MediaTime& scaleNum, const MediaTime& scaleDen, int32_t timescale) {
    const Fraction ratio{Int128{scaleNum.value} * scaleDen.timescale,
                         Int128{scaleNum.timescale} * scaleDen.value};
    std::optional<Fraction> result;
    if (auto scaledRatio = reduced(ratio.num, ratio.den)) {
        if (auto delta = add(fractionOf(x), Fraction{-Int128{origin.value}, origin.timescale})) {
            if (auto scaled = multiplyFractions(*delta, *scaledRatio))
                result = add(*scaled, fractionOf(offset));
        }
    }
    if (result) {
        Int128 num = 0;
        if (!__builtin_mul_overflow(result->num, Int128{timescale}, &num)) {
            return fromWide(divideRounded(num, result->den, Rounding::halfAwayFromZero), timescale);
        }
    }
    const long double seconds = toLongDouble(offset) + (toLongDouble(x) - toLongDouble(origin)) *
                                                           toLongDouble(scaleNum) / toLongDouble(scaleDen);
    const long double ticks = std::round(seconds * timescale);
    if (ticks >= 0x1p63L) return MediaTime::positiveInfinity();
    if (ticks < -0x1p63L) return MediaTime::negativeInfinity();
    return MediaTime::make(static_cast<int64_t>(ticks), timescale);
}

bool rangeIsNumeric(const MediaTimeRange& r) {
    return r.start.isNumeric() && r.duration.isNumeric();
}

int sign(int64_t v) {
    return (v > 0) - (v < 0);
}

// What a non-numeric time maps to: invalid stays invalid, indefinite stays indefinite, and an
// infinity keeps or flips its sign with the sign of the scale.
MediaTime mapSpecial(const MediaTime& t, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!t.isValid()) return MediaTime::invalid();
    if (t.isIndefinite()) return MediaTime::indefinite();
    const int scaleSign = sign(from.duration.value) * sign(to.duration.value);
    if (scaleSign == 0) return MediaTime::invalid();
    return infinity(infinitySign(t) * scaleSign);
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, int32_t preferredTimescale) {
    if (std::isnan(seconds) || preferredTimescale <= 0) return invalid();
    if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
    const double ticks = seconds * preferredTimescale;
    if (!(ticks > -0x1p63 && ticks < 0x1p63)) return invalid();
    // A time meant as an exact half tick (0.5/600 s) rarely multiplies back to exactly .5: the seconds
    // value already carries the error of its own division. Products within a few units in the last
    // place of a half count as the half, so half ticks reliably round away from zero.
    const double below = std::floor(ticks);
    const double fraction = ticks - below;
    const double ulp = std::nextafter(std::fabs(ticks), HUGE_VAL) - std::fabs(ticks);
    double rounded;
    if (ulp < 0.125 && std::fabs(fraction - 0.5) <= 4 * ulp) {
        rounded = ticks > 0 ? below + 1 : below;
    } else {
        rounded = std::round(ticks);
    }
    if (!(rounded > -0x1p63 && rounded < 0x1p63)) return invalid();
    return make(static_cast<int64_t>(rounded), preferredTimescale);
}

double MediaTime::seconds() const {
    switch (kind) {
        case MediaTimeKind::numeric:
            return static_cast<double>(value) / timescale;
        case MediaTimeKind::positiveInfinity:
            return std::numeric_limits<double>::infinity();
        case MediaTimeKind::negativeInfinity:
            return -std::numeric_limits<double>::infinity();
        case MediaTimeKind::invalid:
        case MediaTimeKind::indefinite:
            break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

MediaTime MediaTime::convertScale(int32_t newTimescale, Rounding rounding) const {
    if (!isNumeric()) return *this;
    if (newTimescale <= 0) return invalid();
    if (newTimescale == timescale) return *this;
    const Int128 converted = divideRounded(Int128{value} * newTimescale, timescale, rounding);
    if (!fitsInt64(converted)) return invalid();
    return make(static_cast<int64_t>(converted), newTimescale);
}

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
    const int ra = rank(a.kind);
    const int rb = rank(b.kind);
    if (ra != rb) return ra <=> rb;
    if (!a.isNumeric()) return std::strong_ordering::equal;
    // Timescales are positive, so cross-multiplying keeps the order.
    return Int128{a.value} * b.timescale <=> Int128{b.value} * a.timescale;
}

bool operator==(const MediaTime& a, const MediaTime& b) {
    return (a <=> b) == 0;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
    return addSigned(a, b, 1);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) {
    return addSigned(a, b, -1);
}

MediaTime operator-(const MediaTime& a) {
    switch (a.kind) {
        case MediaTimeKind::numeric:
            return fromWide(-Int128{a.value}, a.timescale);
        case MediaTimeKind::positiveInfinity:
            return MediaTime::negativeInfinity();
        case MediaTimeKind::negativeInfinity:
            return MediaTime::positiveInfinity();
        case MediaTimeKind::invalid:
        case MediaTimeKind::indefinite:
            break;
    }
    return a;
}

MediaTime multiply(const MediaTime& t, int64_t numerator, int64_t denominator) {
    if (denominator == 0 || !t.isValid()) return MediaTime::invalid();
    if (t.isIndefinite()) return t;
    if (!t.isNumeric()) {
        const int factorSign = sign(numerator) * sign(denominator);
        return factorSign == 0 ? MediaTime::invalid() : infinity(infinitySign(t) * factorSign);
    }
    return fromWide(divideRounded(Int128{t.value} * numerator, denominator, Rounding::halfAwayFromZero),
                    t.timescale);
}

MediaTime minTime(const MediaTime& a, const MediaTime& b) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    return b < a ? b : a;
}

MediaTime maxTime(const MediaTime& a, const MediaTime& b) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    return b > a ? b : a;
}

MediaTime absTime(const MediaTime& t) {
    if (t.isNegativeInfinity() || (t.isNumeric() && t.value < 0)) return -t;
    return t;
}

bool MediaTimeRange::contains(const MediaTime& t) const {
    if (!isValid() || !t.isValid() || t.isIndefinite()) return false;
    return start <= t && t < end();
}

std::optional<MediaTimeRange> MediaTimeRange::intersection(const MediaTimeRange& other) const {
    if (!isValid() || !other.isValid()) return std::nullopt;
    const MediaTime lower = maxTime(start, other.start);
    const MediaTime upper = minTime(end(), other.end());
    if (!lower.isValid() || !upper.isValid() || upper < lower) return std::nullopt;
    return fromStartEnd(lower, upper);
}

MediaTime mapTime(const MediaTime& t, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!rangeIsNumeric(from) || !rangeIsNumeric(to) || from.duration.value == 0) return MediaTime::invalid();
    if (!t.isNumeric()) return mapSpecial(t, from, to);
    return mapLinear(t, from.start, to.start, to.duration, from.duration, to.start.timescale);
}

MediaTime mapDuration(const MediaTime& d, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!rangeIsNumeric(from) || !rangeIsNumeric(to) || from.duration.value == 0) return MediaTime::invalid();
    if (!d.isNumeric()) return mapSpecial(d, from, to);
    // A duration has no origin: it scales about zero.
    return mapLinear(d, MediaTime::zero(), MediaTime::zero(), to.duration, from.duration, to.start.timescale);
}

}  // namespace kiv::foundation
