#pragma once
// What the slices of one analysis share: each slice's progress and the windows each has measured,
// behind one short lock. No callback is ever called while the lock is held.
//
// The envelope is joined from the slices in order as far as their samples reach: a slice that read
// its whole part of the range adds all its windows (any it could not measure unknown), one in which
// the sound ended adds the windows it measured and ends the envelope there. Memory therefore follows
// the samples a file holds, never the length its header states.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/audio/envelope.hpp"

namespace kiv::audio {

class SliceState {
  public:
    // `windowCount`: the windows of the whole range, which no envelope goes beyond.
    SliceState(size_t sliceCount, size_t windowCount);

    // Stores one slice's fraction done and returns the mean over all slices.
    double progress(size_t slice, double fraction);

    // Takes slice `slice`'s envelope, of which up to `limit` windows belong to the range from window
    // `first` on; `complete` when the slice read its whole part of the range, false when the sound
    // ended within it. Returns the envelope so far: the slices finished in order from the first,
    // with windows not measured unknown.
    std::pair<std::vector<float>, std::vector<float>> fill(size_t slice, const Envelope& envelope,
                                                           size_t first, size_t limit, bool complete);

    // The finished rms and peak, in which every window that is not 0 or greater is 0.
    std::pair<std::vector<float>, std::vector<float>> result() const;

  private:
    struct Filled {
        size_t first = 0;
        size_t limit = 0;
        bool complete = false;
        std::vector<float> rms;
        std::vector<float> peak;
    };

    // The slices joined as far as they reach. Under the lock.
    std::pair<std::vector<float>, std::vector<float>> joined() const;

    mutable std::mutex lock_;
    std::vector<double> fractions_;
    std::vector<std::optional<Filled>> slices_;
    size_t windows_;
};

}  // namespace kiv::audio
