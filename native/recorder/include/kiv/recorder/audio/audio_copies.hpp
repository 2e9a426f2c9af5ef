#pragma once
// The side copies of one screen segment's sound: the screen stream's microphone and system sound,
// written on the stream's clock, and the listening session's microphone copy on the host clock.
#include <filesystem>
#include <optional>

namespace kiv::recorder {

struct AudioCopies {
    // One copy written from the screen stream. Its first sample sits at time zero of the file, so
    // stream time = streamStart + file time.
    struct Copy {
        std::filesystem::path url;
        double streamStart = 0;  // seconds on the capture stream's clock
        bool operator==(const Copy&) const = default;
    };

    // The listening session's copy of the segment's microphone.
    struct HostCopy {
        std::filesystem::path url;
        double hostStart = 0;     // host-clock seconds of the copy's time zero
        bool endedEarly = false;  // the copy stopped before the segment did
        bool operator==(const HostCopy&) const = default;
    };

    // None when no copy could be completed.
    std::optional<Copy> microphone;
    // None when system sound was not recorded or no copy could be completed.
    std::optional<Copy> system;
    // Seconds to add to a capture-stream time to get host-clock seconds; none when no
    // microphone buffer's time could be converted.
    std::optional<double> streamToHost;
    std::optional<HostCopy> captureMicrophone;

    bool operator==(const AudioCopies&) const = default;

    // Deletes the files of microphone, system and captureMicrophone that are present, in that
    // order. A file that cannot be removed is skipped; the value itself is unchanged.
    void remove() const;
};

}  // namespace kiv::recorder
