/*
 * Writes microphone buffers to a copy on disk and works out the host time at which that copy
 * starts. The state of the current recording is touched only on one serial queue: start and
 * sessionRestarting post to it, finish and discard wait for it, and append must already run there.
 * A recording begins with the first buffer that can be placed on the host clock, may stop taking
 * sound early, and is kept until finish collects it, or until discard or another start cancels it.
 */
#include "kiv/recorder/audio/microphone_copy_slot.hpp"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <string>

#include "kiv/recorder/audio/audio_copy_writer.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"

namespace kiv::recorder {

namespace {

using foundation::MediaTime;

// The largest difference between a buffer's time and the end of the one before it that still
// counts as the same run of sound.
constexpr MediaTime kLargestJump = MediaTime::make(1, 5);

// The buffer's length: its duration when that is a positive number, else its frames at its
// sample rate; invalid when neither tells.
MediaTime lengthOf(const media::AudioSampleBuffer& buffer) {
    // A duration of zero counts as unknown, so the frame count decides: 480 frames at 48000 Hz
    // make 10 ms.
    if (buffer.duration.isNumeric() && buffer.duration > MediaTime::zero()) return buffer.duration;
    const double rate = buffer.format.sampleRate;
    if (!(rate > 0) || !std::isfinite(rate)) return MediaTime::invalid();
    // The time scale is a whole 32-bit number, so the rate is rounded, and one that rounds to 0 or
    // exceeds the range is refused.
    const long long scale = std::llround(rate);
    if (scale <= 0 || scale > INT32_MAX) return MediaTime::invalid();
    return MediaTime::make(buffer.frameCount, int32_t(scale));
}

class HostClockCopySlot final : public MicrophoneCopySlot {
  public:
    HostClockCopySlot(foundation::SerialQueue& queue, std::shared_ptr<foundation::LogSink> sink)
        : queue_(queue), log_("works.kiv.video.recorder", "microphone", std::move(sink)) {}

    ~HostClockCopySlot() override {
        // The queued work refers to this slot.
        queue_.sync([] {});
    }

    void start(const std::filesystem::path& url) override {
        // The path is captured by value because the block may run after start has returned.
        queue_.async([this, url] {
            // A recording that finish has not collected yet is cancelled here, so finish has to
            // come before the next start if the earlier copy is wanted.
            if (current_) current_->writer.cancel();
            current_ = std::make_unique<Recording>(url);
        });
    }

    void append(const media::AudioSampleBuffer& buffer, const ClockSource& clock) override {
        assert(queue_.isCurrent());
        // A recording that ended early stays in current_, closed to further buffers, so that
        // finish can still deliver what was written.
        if (!current_ || current_->endedEarly) return;
        Recording& recording = *current_;
        if (!buffer.valid || !buffer.presentationTime.isNumeric()) return;
        const MediaTime& pts = buffer.presentationTime;

        // Sound is written without regard to gaps in time, so one offset holds for the whole copy
        // only while buffers follow each other closely. With 10.00 s expected, a buffer at 10.15 s
        // is accepted and one at 10.25 s ends the copy, as does one at 9.75 s.
        if (recording.expected) {
            const MediaTime jump = pts - *recording.expected;
            if (!jump.isNumeric() || jump > kLargestJump || -jump > kLargestJump) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "its clock jumped %.3f s", jump.seconds());
                end(recording, reason);
                return;
            }
        }
        // The offset is fixed once. Buffers that arrive before a host time can be found are
        // dropped, so the first one written is also the one that sets the offset: session time
        // 12.0 s at host time 5012.5 s gives 5000.5.
        if (!recording.clockToHost) {
            const std::shared_ptr<const capture::CaptureClock> sessionClock = clock ? clock() : nullptr;
            const std::optional<double> host = CameraAlignment::hostSeconds(pts, sessionClock.get());
            if (!host) return;
            recording.clockToHost = *host - pts.seconds();
        }
        recording.writer.append(buffer);
        // The handler is called on queue_, in the middle of append.
        if (auto failure = recording.writer.takeWriteFailure()) {
            log_.error("Capture microphone copy could not be written: " + failure->message);
            if (writeFailed_) writeFailed_(recording.writer.url(), failure->message);
        }
        const MediaTime length = lengthOf(buffer);
        if (length.isNumeric()) {
            recording.expected = pts + length;
        } else {
            // Without a length there is nothing to compare with, so the next buffer is accepted
            // whatever its time.
            recording.expected.reset();
        }
    }

    void sessionRestarting() override {
        queue_.async([this] {
            // A recording that has no offset yet holds no sound from the old session, so it stays
            // open and can begin with the new one.
            if (current_ && current_->clockToHost && !current_->endedEarly)
                end(*current_, "the listening session was opened afresh");
        });
    }

    std::optional<AudioCopies::HostCopy> finish() override {
        std::unique_ptr<Recording> recording;
        // Moving the recording out on the queue means a later append finds current_ empty and
        // cannot reach the writer while it is being finished.
        queue_.sync([&] { recording = std::move(current_); });
        if (!recording) return std::nullopt;

        const std::optional<AudioCopies::Copy> file = recording->writer.finish(queue_);
        // The stream start is in session seconds, and adding the offset turns it into host
        // seconds: 12.0 + 5000.5 = 5012.5.
        if (file && recording->clockToHost) {
            AudioCopies::HostCopy copy{file->url, *recording->clockToHost + file->streamStart,
                                       recording->endedEarly};
            char line[160];
            std::snprintf(line, sizeof line, "Capture microphone copy written from host %.3f s%s",
                          copy.hostStart, copy.endedEarly ? ", ending early" : "");
            log_.info(line);
            return copy;
        }
        log_.error(std::string("Capture microphone copy has nothing in it: ") +
                   (recording->clockToHost ? "it could not be written"
                                           : "no buffer came that could be put on the host clock"));
        return std::nullopt;
    }

    void discard() override {
        queue_.sync([this] {
            if (current_) current_->writer.cancel();
            current_.reset();
        });
    }

    void onWriteFailure(WriteFailureHandler handler) override {
        queue_.sync([&] { writeFailed_ = std::move(handler); });
    }

  private:
    struct Recording {
        explicit Recording(std::filesystem::path url) : writer(std::move(url)) {}
        AudioCopyWriter writer;
        std::optional<double> clockToHost;  // host seconds minus session seconds, once begun
        std::optional<MediaTime> expected;  // where the next buffer should start
        bool endedEarly = false;
    };

    // Only marks the recording as ended; the writer stays open until finish closes it.
    void end(Recording& recording, const std::string& reason) {
        recording.endedEarly = true;
        log_.info("Capture microphone copy ends here: " + reason);
    }

    // Held by reference and used in the destructor, so the queue must outlive the slot.
    foundation::SerialQueue& queue_;
    foundation::CategoryLog log_;
    std::unique_ptr<Recording> current_;  // on queue_ only
    WriteFailureHandler writeFailed_;     // on queue_ only
};

}  // namespace

std::unique_ptr<MicrophoneCopySlot> MicrophoneCopySlot::make(foundation::SerialQueue& queue,
                                                             std::shared_ptr<foundation::LogSink> sink) {
    return std::make_unique<HostClockCopySlot>(queue, std::move(sink));
}

}  // namespace kiv::recorder
