/*
 * Gathers peak and RMS levels under one lock until readers collect them. Each take method hands
 * over what has built up since its last call and resets it, so a value taken once is gone for a
 * second caller. The peak is held twice, which lets two readers drain it independently.
 */
#include "kiv/recorder/audio/mic_levels.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kiv::recorder {

void MicLevels::record(float peak, float rms) {
    std::lock_guard guard(lock_);
    const float silence = -std::numeric_limits<float>::infinity();
    loudest_ = std::max(loudest_.value_or(silence), peak);
    meterPeak_ = std::max(meterPeak_.value_or(silence), peak);
    // Levels at or below -150, and NaN, stay out of the history, yet the buffer still sets both
    // flags below.
    if (rms > -150.0F) {
        // Dropping half at once keeps the cost of bounding the history off most buffers.
        if (rmsLevels_.size() >= kMaxRmsLevels) {
            rmsLevels_.erase(rmsLevels_.begin(), rmsLevels_.begin() + kMaxRmsLevels / 2);
        }
        rmsLevels_.push_back(rms);
    }
    buffered_ = true;
    measured_ = true;
}

std::optional<float> MicLevels::takeLoudest() {
    std::lock_guard guard(lock_);
    return std::exchange(loudest_, std::nullopt);
}

std::vector<float> MicLevels::takeRmsLevels() {
    std::lock_guard guard(lock_);
    return std::exchange(rmsLevels_, {});
}

std::optional<float> MicLevels::takeMeterPeak() {
    std::lock_guard guard(lock_);
    return std::exchange(meterPeak_, std::nullopt);
}

bool MicLevels::takeBuffered() {
    std::lock_guard guard(lock_);
    return std::exchange(buffered_, false);
}

bool MicLevels::measured() const {
    std::lock_guard guard(lock_);
    return measured_;
}

// Drops the levels only; buffered_ and measured_ keep their state.
void MicLevels::clearReadings() {
    std::lock_guard guard(lock_);
    loudest_.reset();
    meterPeak_.reset();
    rmsLevels_.clear();
}

std::optional<LevelRange> MicLevels::middleRange(std::vector<float> levels) {
    if (levels.empty()) return std::nullopt;
    std::sort(levels.begin(), levels.end());
    // Cuts a tenth off each end: 25 levels give k = 2 and the range from index 2 to 22, while
    // fewer than ten lose nothing.
    const std::size_t k = levels.size() / 10;
    return LevelRange{levels[k], levels[levels.size() - 1 - k]};
}

}  // namespace kiv::recorder
