#pragma once
// Centring a screen segment's stereo sound when only one channel carries it.
#include <filesystem>
#include <optional>
#include <vector>

#include "kiv/recorder/audio/segment_merger.hpp"

namespace kiv::recorder {

struct OneSidedAudioRepair {
    OneSidedAudioRepair() = delete;

    // An override that plays the one live channel on both when the segment's first sound track is
    // stereo and only one channel carries sound; none otherwise. Blocks while it reads the file;
    // never fails; logs under "microphone".
    static std::optional<SegmentMerger::AudioOverride> override(const std::filesystem::path& segment,
                                                                long index);

    // Levels of the two channels in dBFS (20 × log10 of a linear level; minus infinity for zero).
    struct StereoStats {
        float leftRMS = 0;
        float rightRMS = 0;
        float leftPeak = 0;
        float rightPeak = 0;
    };

    // The only live channel (0 left, 1 right), or none when both or neither carry sound.
    static std::optional<int> activeChannel(const StereoStats& stats);

    // A stretch of the track's timeline, in seconds.
    struct Window {
        double start = 0;
        double span = 0;
        bool operator==(const Window&) const = default;
    };

    // The stretches measured in a track of `duration` seconds: the whole track up to 18 s, else the
    // first 8 s, 6 s around the middle and the last 6 s. Empty for 0.1 s or less, or a duration that
    // is not a finite number.
    static std::vector<Window> windows(double duration);
};

}  // namespace kiv::recorder
