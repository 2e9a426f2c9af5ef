#pragma once
// Centring a screen segment's stereo sound when only one channel carries it.
#include <filesystem>
#include <optional>

#include "kiv/recorder/Audio/segment_merger.hpp"

namespace kiv::recorder {

struct OneSidedAudioRepair {
    OneSidedAudioRepair() = delete;

    // An override that plays the one live channel on both when the segment's first sound track is
    // stereo and only one channel carries sound; none otherwise. Blocks while it reads the file;
    // never fails; logs under "microphone".
    static std::optional<SegmentMerger::AudioOverride> override(const std::filesystem::path& segment,
                                                                long index);
};

}  // namespace kiv::recorder
