#pragma once
// The writer of one AAC side copy of captured sound. The file is opened by the first acceptable
// buffer, whose time becomes the file's time zero: stream time = copy start + file time. The copy is
// written in fragments of about a second, so a killed process leaves a copy that plays; a completed
// copy is one whole file. A copy whose file could not be written on (a full disk) keeps what its
// fragments hold and finishes as none; any other copy that cannot be completed leaves no file and
// finishes as none. A writer that failed while the copy was written is reported once through
// takeWriteFailure().
//
// Every call but finish() runs on the owner's serial queue; finish() is called from another thread
// with that queue and closes the copy on it, so every buffer already handed to the queue is written.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/media/aac_file_writer.hpp"
#include "kiv/media/audio_sample_buffer.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"

namespace kiv::recorder {

class AudioCopyWriter {
  public:
    // Touches nothing on disk.
    explicit AudioCopyWriter(std::filesystem::path url) : url_(std::move(url)) {}
    // Releases the writer without finishing or removing anything.
    ~AudioCopyWriter() = default;
    AudioCopyWriter(const AudioCopyWriter&) = delete;
    AudioCopyWriter& operator=(const AudioCopyWriter&) = delete;

    const std::filesystem::path& url() const { return url_; }

    // Writes one buffer at its time less the copy's start. Ignored once failed or closed, with no
    // samples or no numeric time; a buffer earlier than the start, or one that arrives while the
    // encoder is not ready, is dropped (the sound after it keeps its time in the file).
    void append(const media::AudioSampleBuffer& buffer);
    // Closes the copy on `queue` and completes the file off it. None when no file was begun, and,
    // with the file removed, when the copy failed or could not be completed. Never call it on `queue`.
    std::optional<AudioCopies::Copy> finish(foundation::SerialQueue& queue);
    // Closes the copy and removes its file.
    void cancel();
    // Why the copy's file could not be written, once: the first call after the failure gives it,
    // later calls give none. Called on the owner's queue.
    std::optional<foundation::Error> takeWriteFailure();

    // Whether a buffer format names a sound layout at all (an identifier and channels).
    static bool describesSound(const media::AudioStreamDescription& format);

  private:
    bool open(const media::AudioSampleBuffer& like, const foundation::MediaTime& at);
    static std::optional<media::AudioSampleBuffer> moved(const media::AudioSampleBuffer& buffer,
                                                         const foundation::MediaTime& back);

    std::filesystem::path url_;
    std::unique_ptr<media::AacFileWriter> writer_;
    std::optional<foundation::MediaTime> start_;
    bool failed_ = false;
    bool closed_ = false;
    std::optional<foundation::Error> writeFailure_;
};

}  // namespace kiv::recorder
