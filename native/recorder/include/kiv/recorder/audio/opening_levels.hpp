#pragma once
// The levels of a segment's microphone in its first moments, in bins of a tenth of a second, for
// the log line written when a segment starts. A plain value: its owner guards it.
#include <optional>
#include <string>
#include <vector>

namespace kiv::recorder {

struct OpeningLevels {
    struct Bin {
        int zeros = 0;              // buffers at -150 dB or lower (silence)
        std::vector<float> levels;  // the other levels (dB), in arrival order
        bool operator==(const Bin&) const = default;
    };

    double span = 1.2;            // seconds covered from the first level
    double step = 0.1;            // width of one bin in seconds
    std::optional<double> start;  // time of the first level fed
    std::vector<Bin> bins;        // one per step, index 0 first

    // Feeds one buffer's level (dB) at its time (seconds on the capture stream's clock).
    void feed(float rms, double at);
    // One line, for example "0.0 2 zero | 0.1 -40/-38/-36 | 0.2 -"; "nothing heard" without bins.
    std::string summary() const;

    bool operator==(const OpeningLevels&) const = default;
};

}  // namespace kiv::recorder
