#pragma once
// Lining up the camera movie of a segment with its screen movie, and the one conversion of a
// capture clock's time to host-clock seconds that every recorder uses to put its buffers on a
// common clock.
#include <filesystem>
#include <memory>
#include <optional>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/static_audio_repair.hpp"

namespace kiv::recorder {

struct CameraAlignment {
    CameraAlignment() = delete;

    // The instant `time`, taken on `clock`, in seconds of the host clock. None when there is no
    // clock, when the time is not numeric, or when the converted time is not a finite number.
    // Stateless; safe on any thread or queue.
    static std::optional<double> hostSeconds(const foundation::MediaTime& time,
                                             const capture::CaptureClock* clock);

    // The camera's lead over the screen for one segment, in seconds, measured from capture times:
    // the host-clock time of the camera movie's time zero minus that of the screen movie's. None at
    // once when cameraStart (host seconds of the camera's first buffer) is absent, and none when
    // nothing else tells. Blocks while it reads the movies; never fails; logs under "sync".
    static std::optional<double> measuredLead(const std::filesystem::path& screen,
                                              const std::filesystem::path& camera,
                                              std::optional<double> cameraStart,
                                              const std::optional<AudioCopies>& copies,
                                              const StaticAudioRepair::FirstPicture& firstPicture,
                                              long index);

    // Seconds from a camera movie's first captured buffer to the media time it shows at its time
    // zero: picture zero (the first non-empty edit's source start less its target start) minus the
    // earliest numeric presentation time among its first 8 samples. 0 without a video track or a
    // numeric time. Fails only when the movie cannot be opened or its samples cannot be read.
    static foundation::Result<double> firstBufferToPictureZero(const std::filesystem::path& camera);

    // The lead to use: the measured one (raised to 0 when negative) when it is finite and within
    // 1.5 s of the lead by start callbacks, else the lead by start callbacks. Logs under "sync".
    static double chosen(long index, double byCallbacks, std::optional<double> measured);
};

}  // namespace kiv::recorder
