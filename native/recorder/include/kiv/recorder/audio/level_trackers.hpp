#pragma once
// The two small state machines that turn a microphone's level readings into the decisions
// "silent" and "steadily noisy". Plain values, fed on the main thread by their owner.
#include <limits>
#include <optional>

#include "kiv/recorder/audio/mic_levels.hpp"

namespace kiv::recorder {

struct SilenceTracker {
    float quietBelow = -60;  // a level below this keeps the silence clock running
    float soundFrom = -54;   // a level at or above this ends a silence
    double holdSeconds = 3;  // seconds without sound before silence is declared
    bool isSilent = false;
    std::optional<double> heardAt;  // when sound was last heard (or the first feed)

    // Feeds the loudest level since the last feed (none when nothing was read) at time `at`
    // (seconds); true while the microphone counts as silent.
    bool feed(std::optional<float> level, double at);

    bool operator==(const SilenceTracker&) const = default;
};

struct NoiseTracker {
    float loudAbove = -24;    // a reading's lower end must lie above this to count as loud
    float steadyWithin = 3;   // largest spread in dB of a steady stretch
    double holdSeconds = 2;   // seconds of loud, steady readings before noise is declared
    double longestGap = 0.5;  // seconds without a reading that a stretch survives
    bool isNoisy = false;
    std::optional<double> since;                           // start of the current loud, steady stretch
    std::optional<double> heardAt;                         // time of the last loud reading
    float low = std::numeric_limits<float>::infinity();    // lowest reading of the stretch
    float high = -std::numeric_limits<float>::infinity();  // highest reading of the stretch

    // Feeds the middle range of recent RMS levels (none when there were none) at time `at`
    // (seconds); true while the microphone counts as steadily noisy.
    bool feed(std::optional<LevelRange> range, double at);

    bool operator==(const NoiseTracker&) const = default;

  private:
    bool reset();
};

}  // namespace kiv::recorder
