#include "kiv/audio/slice_state.hpp"

#include <algorithm>
#include <numeric>

namespace kiv::audio {

SliceState::SliceState(size_t sliceCount, size_t windowCount)
    : fractions_(sliceCount, 0.0), slices_(sliceCount), windows_(windowCount) {}

double SliceState::progress(size_t slice, double fraction) {
    std::lock_guard guard(lock_);
    if (slice < fractions_.size()) fractions_[slice] = fraction;
    if (fractions_.empty()) return 0;
    return std::accumulate(fractions_.begin(), fractions_.end(), 0.0) / double(fractions_.size());
}

std::pair<std::vector<float>, std::vector<float>> SliceState::fill(size_t slice, const Envelope& envelope,
                                                                   size_t first, size_t limit,
                                                                   bool complete) {
    std::lock_guard guard(lock_);
    if (slice < slices_.size()) slices_[slice] = Filled{first, limit, complete, envelope.rms, envelope.peak};
    return joined();
}

std::pair<std::vector<float>, std::vector<float>> SliceState::result() const {
    std::lock_guard guard(lock_);
    auto [rms, peak] = joined();
    auto known = [](std::vector<float>& values) {
        for (float& value : values)
            if (!(value >= 0)) value = 0;
    };
    known(rms);
    known(peak);
    return {std::move(rms), std::move(peak)};
}

std::pair<std::vector<float>, std::vector<float>> SliceState::joined() const {
    std::vector<float> rms, peak;
    for (const auto& slice : slices_) {
        if (!slice || slice->first >= windows_) break;
        const size_t room = windows_ - slice->first;
        const size_t count = std::min({slice->limit, slice->rms.size(), slice->peak.size(), room});
        const size_t end = slice->first + (slice->complete ? std::min(slice->limit, room) : count);
        rms.resize(std::max(rms.size(), end), Envelope::kUnknown);
        peak.resize(rms.size(), Envelope::kUnknown);
        std::copy_n(slice->rms.begin(), count, rms.begin() + std::ptrdiff_t(slice->first));
        std::copy_n(slice->peak.begin(), count, peak.begin() + std::ptrdiff_t(slice->first));
        if (!slice->complete) break;
    }
    return {std::move(rms), std::move(peak)};
}

}  // namespace kiv::audio
