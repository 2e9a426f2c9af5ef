#include "held_timeline.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::media::detail {

void HeldTimeline::squeeze(double start, double end) {
    const double from = start + kLongestStretch;
    if (!(end > from)) return;
    removedBefore_.push_back(squeezes_.empty() ? 0 : removedBefore_.back() + squeezes_.back().removed);
    squeezes_.push_back(Squeeze{from, end - from});
}

void HeldTimeline::add(double start, double duration) {
    if (!std::isfinite(start) || !std::isfinite(duration)) return;
    duration = std::max(duration, 0.0);
    any_ = true;
    // The stretch before the sample that no sample fills, then the part of the sample that runs on
    // past every sample before it.
    if (start > end_) squeeze(end_, start);
    const double end = start + duration;
    if (end > end_) squeeze(std::max(start, end_), end);
    end_ = std::max(end_, end);
}

double HeldTimeline::held(double stated) const {
    const auto after = std::upper_bound(squeezes_.begin(), squeezes_.end(), stated,
                                        [](double t, const Squeeze& s) { return t <= s.from; });
    if (after == squeezes_.begin()) return stated;
    const size_t k = size_t(after - squeezes_.begin()) - 1;
    return stated - removedBefore_[k] - std::min(squeezes_[k].removed, stated - squeezes_[k].from);
}

}  // namespace kiv::media::detail
