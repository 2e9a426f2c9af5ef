#pragma once
// Rational media time: value / timescale seconds, with the special kinds a media timeline needs.
// Compares are exact (128-bit cross-multiplication), so 1/30 == 1000/30000.
#include <compare>
#include <cstdint>
#include <optional>

namespace kiv::foundation {

enum class MediaTimeKind : uint8_t { invalid, numeric, positiveInfinity, negativeInfinity, indefinite };

enum class Rounding : uint8_t {
    halfAwayFromZero,
    towardZero,
    awayFromZero,
    down /*toward -inf*/,
    up /*toward +inf*/
};

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    MediaTimeKind kind = MediaTimeKind::invalid;

    static constexpr MediaTime make(int64_t value, int32_t timescale) {
        return timescale > 0 ? MediaTime{value, timescale, MediaTimeKind::numeric} : MediaTime{};
    }
    static constexpr MediaTime zero() { return make(0, 1); }
    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime positiveInfinity() { return {0, 0, MediaTimeKind::positiveInfinity}; }
    static constexpr MediaTime negativeInfinity() { return {0, 0, MediaTimeKind::negativeInfinity}; }
    static constexpr MediaTime indefinite() { return {0, 0, MediaTimeKind::indefinite}; }
    // Seconds to the preferred timescale, rounding half away from zero; non-finite seconds give
    // invalid, +inf or -inf.
    static MediaTime fromSeconds(double seconds, int32_t preferredTimescale);

    constexpr bool isValid() const { return kind != MediaTimeKind::invalid; }
    constexpr bool isNumeric() const { return kind == MediaTimeKind::numeric; }
    constexpr bool isIndefinite() const { return kind == MediaTimeKind::indefinite; }
    constexpr bool isPositiveInfinity() const { return kind == MediaTimeKind::positiveInfinity; }
    constexpr bool isNegativeInfinity() const { return kind == MediaTimeKind::negativeInfinity; }
    // NaN for invalid and indefinite, +/-inf for the infinities.
    double seconds() const;
    // The same time at another timescale; invalid when the value does not fit.
    MediaTime convertScale(int32_t newTimescale, Rounding rounding = Rounding::halfAwayFromZero) const;
};

// Total order: -inf < numeric < +inf < indefinite < invalid; two invalid times are equal.
std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
bool operator==(const MediaTime& a, const MediaTime& b);

// Exact when both timescales match or their least common multiple fits; otherwise the larger
// timescale with rounding half away from zero. Invalid in, invalid out; +inf + -inf is invalid;
// indefinite with anything valid is indefinite. A value beyond 64 bits saturates to +inf or -inf.
MediaTime operator+(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a, const MediaTime& b);
MediaTime operator-(const MediaTime& a);
// t * numerator / denominator on t's timescale, rounded half away from zero; a zero denominator
// gives invalid.
MediaTime multiply(const MediaTime& t, int64_t numerator, int64_t denominator);
// Invalid when either time is invalid; otherwise by the total order above.
MediaTime minTime(const MediaTime& a, const MediaTime& b);
MediaTime maxTime(const MediaTime& a, const MediaTime& b);
MediaTime absTime(const MediaTime& t);

struct MediaTimeRange {
    MediaTime start = MediaTime::zero();
    MediaTime duration = MediaTime::zero();

    static MediaTimeRange fromStartEnd(const MediaTime& start, const MediaTime& end) { return {start, end - start}; }
    MediaTime end() const { return start + duration; }
    bool isValid() const { return start.isValid() && duration.isValid() && duration >= MediaTime::zero(); }
    bool isEmpty() const { return duration == MediaTime::zero(); }
    // start <= t < end.
    bool contains(const MediaTime& t) const;
    // Nothing when either range is invalid or they lie apart; ranges that only touch give an empty
    // range where they meet.
    std::optional<MediaTimeRange> intersection(const MediaTimeRange& other) const;
};

// Linear mapping of a time (or a duration) from one range onto another, exact in rationals and
// rounded half away from zero to the target range's start timescale.
MediaTime mapTime(const MediaTime& t, const MediaTimeRange& from, const MediaTimeRange& to);
MediaTime mapDuration(const MediaTime& d, const MediaTimeRange& from, const MediaTimeRange& to);

}  // namespace kiv::foundation
