#include "kiv/media/edit_time.hpp"

#include <optional>
#include <utility>

namespace kiv::media {

using foundation::MediaTime;
using foundation::MediaTimeRange;

namespace {

// The ratio to.duration / from.duration as a fraction, when it fits.
std::optional<std::pair<int64_t, int64_t>> durationRatio(const MediaTimeRange& from,
                                                         const MediaTimeRange& to) {
    const __int128 numerator = __int128(to.duration.value) * from.duration.timescale;
    const __int128 denominator = __int128(to.duration.timescale) * from.duration.value;
    if (denominator == 0 || numerator > INT64_MAX || numerator < INT64_MIN || denominator > INT64_MAX ||
        denominator < INT64_MIN)
        return std::nullopt;
    return std::pair{int64_t(numerator), int64_t(denominator)};
}

}  // namespace

MediaTime mapEditTime(const MediaTime& time, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!time.isNumeric() || !from.duration.isNumeric() || !to.duration.isNumeric())
        return foundation::mapTime(time, from, to);
    const MediaTime offset = time - from.start;
    if (from.duration == to.duration) return to.start + offset;
    auto ratio = durationRatio(from, to);
    if (!ratio) return foundation::mapTime(time, from, to);
    return to.start + foundation::multiply(offset, ratio->first, ratio->second);
}

MediaTime mapEditDuration(const MediaTime& duration, const MediaTimeRange& from, const MediaTimeRange& to) {
    if (!duration.isNumeric() || from.duration == to.duration) return duration;
    auto ratio = durationRatio(from, to);
    if (!ratio) return foundation::mapDuration(duration, from, to);
    return foundation::multiply(duration, ratio->first, ratio->second);
}

}  // namespace kiv::media
