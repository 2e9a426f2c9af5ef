#pragma once
// Replacing a screen segment's sound when it recorded steady static and a side copy is clean.
#include <filesystem>
#include <optional>

#include "kiv/foundation/media_time.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"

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

    // The piece of a copy's first sound track (lying at `trackRange` on the copy's timeline) that
    // plays when the copy's first sample sits `position` seconds into a segment of `length`: the part
    // before the segment's start is skipped and the part after its end is cut. None when nothing of
    // the copy falls inside the segment.
    static std::optional<SegmentMerger::AudioOverride::Track> place(const std::filesystem::path& copy,
                                                                    const foundation::MediaTimeRange& trackRange,
                                                                    double position,
                                                                    const foundation::MediaTime& length);
};

}  // namespace kiv::recorder
