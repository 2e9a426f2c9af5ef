#pragma once
// Whether a segment's microphone began with sound or with steady static, decided within about the
// first second from the RMS levels of its buffers. A plain value: its owner guards it.
#include <optional>
#include <vector>

namespace kiv::recorder {

struct StaticStartCheck {
    enum class Verdict { sound, staticNoise };

    struct Level {
        double time = 0;  // seconds on the capture stream's clock
        float rms = 0;    // dB
        bool operator==(const Level&) const = default;
    };

    // Settings.
    double settle = 0.1;      // seconds after the first audible level before levels are judged
    double window = 0.3;      // seconds of recent levels the judged run keeps
    double horizon = 1.0;     // seconds after the first audible level after which sound is declared
    float loudAbove = -20;    // dB above which a level counts as loud
    float steadyWithin = 4;   // width in dB of the steady band, centred on the median
    double share = 0.8;       // share of the run that must be loud and steady for static
    int minimumBuffers = 5;   // buffers a run keeps at least and a verdict needs at least
    double longestGap = 0.5;  // seconds between buffers beyond which the check starts over

    // State.
    std::optional<Verdict> verdict;  // once set it never changes
    std::optional<double> begun;     // time of the first audible level since the last start-over
    std::optional<double> last;      // time of the last buffer fed
    std::vector<Level> run;          // recent judged levels, oldest first
    int judged = 0;                  // levels added to the run since the last start-over

    // Feeds one buffer's level (dB) at its time (seconds); the verdict once there is one.
    std::optional<Verdict> feed(float rms, double at);
    // Whether these levels (dB) are loud and steady enough to be static, by this value's settings.
    bool isStatic(const std::vector<float>& levels) const;

    bool operator==(const StaticStartCheck&) const = default;
};

}  // namespace kiv::recorder
