/*
 * Gathers what parallel slices report into one envelope and one progress figure, under a single
 * lock. Windows start unknown, and each fill returns a copy of the whole so far.
 */
#include "kiv/audio/slice_state.hpp"

#include <algorithm>
#include <numeric>

namespace kiv::audio {

SliceState::SliceState(size_t sliceCount, size_t windowCount)
    : fractions_(sliceCount, 0.0),
      rms_(windowCount, Envelope::kUnknown),
      peak_(windowCount, Envelope::kUnknown) {}

// The plain mean, whatever the slices' lengths: fractions 1, 0.5, 0 and 0 give 0.375.
double SliceState::progress(size_t slice, double fraction) {
    std::lock_guard guard(lock_);
    if (slice < fractions_.size()) fractions_[slice] = fraction;
    if (fractions_.empty()) return 0;
    return std::accumulate(fractions_.begin(), fractions_.end(), 0.0) / double(fractions_.size());
}

std::pair<std::vector<float>, std::vector<float>> SliceState::fill(const Envelope& slice, size_t first,
                                                                   size_t limit) {
    std::lock_guard guard(lock_);
    // Zero when `first` lies past the end, where the unsigned subtraction would wrap.
    const size_t room = first < rms_.size() ? rms_.size() - first : 0;
    const size_t count = std::min({limit, slice.rms.size(), slice.peak.size(), room});
    if (count > 0) {
        std::copy_n(slice.rms.begin(), count, rms_.begin() + std::ptrdiff_t(first));
        std::copy_n(slice.peak.begin(), count, peak_.begin() + std::ptrdiff_t(first));
    }
    return {rms_, peak_};
}

std::pair<std::vector<float>, std::vector<float>> SliceState::result() const {
    std::lock_guard guard(lock_);
    auto known = [](std::vector<float> values) {
        for (float& value : values)
            if (!(value >= 0)) value = 0;
        return values;
    };
    return {known(rms_), known(peak_)};
}

}  // namespace kiv::audio
