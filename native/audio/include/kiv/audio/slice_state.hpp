#pragma once
// What the slices of one analysis share: each slice's progress and the windows of the whole range,
// behind one short lock. No callback is ever called while the lock is held.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kiv/audio/envelope.hpp"

namespace kiv::audio {

class SliceState {
  public:
    SliceState(size_t sliceCount, size_t windowCount);

    // Stores one slice's fraction done and returns the mean over all slices.
    double progress(size_t slice, double fraction);

    // Copies up to `limit` windows of a slice's envelope into the range from window `first` on
    // (never past the range's end) and returns the range's rms and peak as they now stand, with
    // windows no slice has filled yet still unknown.
    std::pair<std::vector<float>, std::vector<float>> fill(const Envelope& slice, size_t first, size_t limit);

    // The finished rms and peak, in which every window that is not 0 or greater is 0.
    std::pair<std::vector<float>, std::vector<float>> result() const;

  private:
    mutable std::mutex lock_;
    std::vector<double> fractions_;
    std::vector<float> rms_;
    std::vector<float> peak_;
};

}  // namespace kiv::audio
