#pragma once
// The side copies of one screen segment's sound, written from the screen stream's microphone and
// system sound beside the segment movie, with the opening checks the model reads when the segment
// starts.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/capture/screen_frame.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/media/audio_sample_buffer.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/mic_levels.hpp"
#include "kiv/recorder/audio/opening_levels.hpp"
#include "kiv/recorder/audio/static_start_check.hpp"

namespace kiv::recorder {

class RecordedMicrophone {
  public:
    // The copier for the segment movie at `segment`: its microphone copy is named like the
    // segment with the extension replaced by "microphone.m4a" and, only with system sound, its
    // system copy by "system.m4a" ("screen-3.mov" gives "screen-3.microphone.m4a" and
    // "screen-3.system.m4a"). Nothing touches the disk before the first buffer. Does not fail.
    static std::shared_ptr<RecordedMicrophone> make(const std::filesystem::path& segment, bool systemAudio);

    virtual ~RecordedMicrophone() = default;

    // The serial queue "works.kiv.video.recorder.recorded-audio": the stream delivers both kinds
    // of sound on it, and all writing runs on it.
    virtual foundation::SerialQueue& queue() = 0;
    // One block of the stream's sound, called on queue(): the microphone's (type microphone) or
    // the system sound's (type audio). Microphone sound is copied, metered into `levels` and fed
    // to the opening checks; system sound is only copied; other types are ignored.
    virtual void didOutputSound(const media::AudioSampleBuffer& buffer, capture::CaptureOutputType type) {
        (void)buffer;
        (void)type;
    }
    // The clock the stream stamps its sound on, set before the stream starts; the stream-to-host
    // offset is learnt from it. Without one, streamToHost stays absent.
    virtual void setStreamClock(std::shared_ptr<const capture::CaptureClock> clock) { (void)clock; }
    // Blocks: finishes the microphone copy and then the system copy on the queue. Each copy is
    // absent when nothing was written; streamToHost is read under `lock`; captureMicrophone is
    // absent. Does not fail.
    virtual AudioCopies finishCopies() = 0;

    // Set before the stream starts; called on queue() with why, once for each copy whose file could
    // not be written (a full disk): the take cannot go on whole.
    std::function<void(const std::string&)> onWriteFailure;

    // The model reads these while it waits for the opening verdict, always holding `lock`; the
    // copier writes them on its queue under the same lock.
    std::mutex lock;
    StaticStartCheck check;              // its verdict is absent until decided
    OpeningLevels opening;               // the first 1.2 s of levels, for the log
    std::optional<std::string> format;   // the microphone's sample layout, "no format" when unknown
    std::optional<double> streamToHost;  // host seconds minus stream seconds, learnt once

    // The segment's microphone levels, with a lock of their own.
    MicLevels levels;
};

}  // namespace kiv::recorder
