#pragma once
// Finding where one recording of a sound lies inside another: the loudness outline of a file's sound,
// one value a millisecond, and the shift between two outlines that correlates best.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/recorder/audio/pcm_reader.hpp"

namespace kiv::recorder {

struct AudioMatch {
    AudioMatch() = delete;

    static constexpr int64_t kEnvelopeFrames = 48;  // 1 ms at 48000 Hz
    // Lags whose overlap holds fewer values are not scored.
    static constexpr int64_t kMinimumOverlap = 1000;

    struct Match {
        int lag = 0;      // values (milliseconds) by which the second envelope's content lies later
        float score = 0;  // Pearson correlation of the overlap
        bool operator==(const Match&) const = default;
    };

    // The envelope of the first `seconds` of the file's first sound track: per 48 frames, the mean of
    // each frame's peak (its largest finite absolute sample, 0 when none is finite). A last group of
    // fewer than 48 frames is dropped. Empty without a sound track; the reader's failures are
    // returned unchanged.
    static foundation::Result<std::vector<float>> envelope(const std::filesystem::path& file, double seconds);
    static foundation::Result<std::vector<float>> envelope(PCMReader::Source& source, double seconds);

    // The lag in [-maxLag, maxLag] where second[j] against first[j + lag] correlates best over an
    // overlap of at least 1000 values; among equal scores the most negative lag. None when no lag has
    // such an overlap. A flat overlap (no variance) scores 0. Sums are taken in double precision.
    static std::optional<Match> bestLag(std::span<const float> first, std::span<const float> second,
                                        int maxLag);
};

}  // namespace kiv::recorder
