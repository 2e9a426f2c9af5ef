#pragma once
// The listening session's copy of a segment's microphone, written on the host clock beside the
// segment as "screen-<n>.capture-microphone.m4a". Holds at most one copy at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/log.hpp"
#include "kiv/media/audio_sample_buffer.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"

namespace kiv::recorder {

class MicrophoneCopySlot {
  public:
    // Yields the listening session's clock when asked; asked only until a copy has begun.
    using ClockSource = std::function<std::shared_ptr<const capture::CaptureClock>()>;

    // The slot that writes on `queue` (the listening session's buffer queue); it starts empty.
    // Logs under "microphone" into `sink` (the process-wide sink when empty).
    static std::unique_ptr<MicrophoneCopySlot> make(foundation::SerialQueue& queue,
                                                    std::shared_ptr<foundation::LogSink> sink = nullptr);

    virtual ~MicrophoneCopySlot() = default;

    // Returns at once. On the queue: cancels the copy in progress (its file is deleted) and begins
    // a new one that writes to `url` from its first buffer that converts to host time.
    virtual void start(const std::filesystem::path& url) { (void)url; }
    // One buffer of the listening session. Must be called on the queue.
    virtual void append(const media::AudioSampleBuffer& buffer, const ClockSource& clock) {
        (void)buffer;
        (void)clock;
    }
    // Returns at once. On the queue: a copy that has begun ends early, as the session is opened
    // afresh; one that has not begun goes on.
    virtual void sessionRestarting() {}

    // Blocks until the copy in progress has ended and its file is finished, and empties the slot.
    // None when no copy ran, when no buffer could be placed on the host clock or when the file
    // cannot be written.
    virtual std::optional<AudioCopies::HostCopy> finish() = 0;
    // Blocks until the copy in progress is cancelled and its file deleted, and empties the slot.
    virtual void discard() = 0;

    // Called on the queue, once a copy, when the copy's file cannot be written on (a full disk), with
    // the copy's file and why. Set from any thread; replaces the handler before it.
    using WriteFailureHandler = std::function<void(const std::filesystem::path&, const std::string&)>;
    virtual void onWriteFailure(WriteFailureHandler handler) { (void)handler; }
};

}  // namespace kiv::recorder
