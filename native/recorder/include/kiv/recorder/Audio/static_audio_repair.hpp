#pragma once
// Replacing a screen segment's sound when it recorded steady static and a side copy is clean.
#include <filesystem>
#include <optional>

#include "kiv/recorder/Audio/audio_copies.hpp"
#include "kiv/recorder/Audio/segment_merger.hpp"

namespace kiv::recorder {

struct StaticAudioRepair {
    StaticAudioRepair() = delete;

    // A segment's first screen frame on the capture stream's clock and on the host clock, in
    // seconds; each absent when unknown.
    struct FirstPicture {
        std::optional<double> stream;
        std::optional<double> host;
        bool operator==(const FirstPicture&) const = default;
    };

    // A replacement for the segment's sound when its recorded sound is static and a clean side copy
    // can take its place; none to keep the segment's own sound. Blocks while it reads the files;
    // never fails; leaves the segment and the copies untouched; logs under "microphone" and "sync".
    static std::optional<SegmentMerger::AudioOverride> override(const std::filesystem::path& segment,
                                                                const std::optional<AudioCopies>& copies,
                                                                const FirstPicture& firstPicture, long index);
};

}  // namespace kiv::recorder
