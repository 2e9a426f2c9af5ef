/*
 * Copies the sound a capture stream delivers for one segment into files beside that segment, and
 * measures the microphone sound on the way. Buffers enter through didOutputSound, which sends each
 * to the copy for its type and takes levels, format and clock offset from microphone buffers
 * alone. finishCopies closes the copies and returns them with the offset. The clock, offset and
 * format are shared between callers under the lock.
 */
#include "kiv/recorder/audio/recorded_microphone.hpp"

#include <cmath>

#include "kiv/recorder/audio/audio_copy_writer.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/pcm_sample_layout.hpp"

namespace kiv::recorder {

namespace {

constexpr const char* kQueueName = "works.kiv.video.recorder.recorded-audio";

// "screen-3.mov" with its extension replaced by `extension`, by path operations only.
std::filesystem::path copyBeside(const std::filesystem::path& segment, const char* extension) {
    std::filesystem::path copy = segment;
    copy.replace_extension(extension);
    return copy;
}

class SegmentSoundCopier final : public RecordedMicrophone {
  public:
    SegmentSoundCopier(const std::filesystem::path& segment, bool systemAudio)
        : microphoneCopy_(copyBeside(segment, ".microphone.m4a")) {
        // Without system audio this stays empty, and didOutputSound drops buffers of type audio.
        if (systemAudio) systemCopy_.emplace(copyBeside(segment, ".system.m4a"));
    }

    ~SegmentSoundCopier() override {
        // Lets what the stream already queued run before the writers go.
        queue_.sync([] {});
    }

    foundation::SerialQueue& queue() override { return queue_; }

    void setStreamClock(std::shared_ptr<const capture::CaptureClock> clock) override {
        std::lock_guard guard(lock);
        clock_ = std::move(clock);
    }

    void didOutputSound(const media::AudioSampleBuffer& buffer, capture::CaptureOutputType type) override {
        if (!buffer.valid) return;
        if (type == capture::CaptureOutputType::audio) {
            if (systemCopy_) {
                systemCopy_->append(buffer);
                reportWriteFailure(*systemCopy_);
            }
            return;
        }
        if (type != capture::CaptureOutputType::microphone) return;

        microphoneCopy_.append(buffer);
        reportWriteFailure(microphoneCopy_);
        const std::optional<PCMSampleLayout::Decibels> level = PCMSampleLayout::levelDecibels(buffer);
        if (level) levels.record(level->peak, level->rms);

        const foundation::MediaTime pts = buffer.presentationTime;
        // The buffer is already in the copy and its level recorded by now, so a time that cannot
        // be used costs only the offset, the format and the timed level checks.
        if (!pts.isNumeric() || !std::isfinite(pts.seconds())) return;
        const double seconds = pts.seconds();

        bool known = false;
        std::shared_ptr<const capture::CaptureClock> clock;
        {
            std::lock_guard guard(lock);
            known = streamToHost.has_value();
            clock = clock_;
        }
        // The conversion runs outside the lock; the offset is tested again before it is stored.
        std::optional<double> host;
        if (!known) host = CameraAlignment::hostSeconds(pts, clock.get());

        std::lock_guard guard(lock);
        // Added to a stream time this gives the host time: a buffer at stream second 5 that
        // converts to host second 105 stores 100. The first offset stands for the whole segment.
        if (!streamToHost && host) streamToHost = *host - seconds;
        if (!format) {
            format = AudioCopyWriter::describesSound(buffer.format)
                         ? PCMSampleLayout::summary(buffer.format, long(buffer.frameCount))
                         : std::string("no format");
        }
        if (level) {
            opening.feed(level->rms, seconds);
            (void)check.feed(level->rms, seconds);
        }
    }

    AudioCopies finishCopies() override {
        AudioCopies copies;
        copies.microphone = microphoneCopy_.finish(queue_);
        if (systemCopy_) copies.system = systemCopy_->finish(queue_);
        // Taken only after both copies have finished, so a didOutputSound call still running
        // meanwhile is not kept waiting for the lock.
        std::lock_guard guard(lock);
        copies.streamToHost = streamToHost;
        return copies;
    }

  private:
    void reportWriteFailure(AudioCopyWriter& copy) {
        // The failure is taken from the copy even when no handler is set.
        if (auto failure = copy.takeWriteFailure(); failure && onWriteFailure)
            onWriteFailure(failure->message);
    }

    // Declared before the writers so that it is destroyed after them, as members go in reverse
    // order.
    foundation::SerialQueue queue_{kQueueName};
    AudioCopyWriter microphoneCopy_;
    std::optional<AudioCopyWriter> systemCopy_;
    std::shared_ptr<const capture::CaptureClock> clock_;  // guarded by lock
};

}  // namespace

std::shared_ptr<RecordedMicrophone> RecordedMicrophone::make(const std::filesystem::path& segment,
                                                             bool systemAudio) {
    return std::make_shared<SegmentSoundCopier>(segment, systemAudio);
}

}  // namespace kiv::recorder
