#include "kiv/recorder/audio/audio_copy_writer.hpp"

#include <cmath>
#include <utility>

#include "kiv/foundation/files.hpp"

namespace kiv::recorder {

using foundation::MediaTime;
using media::AacFileWriter;

namespace {
// The copy is written in fragments of about this long, so a killed process leaves a copy that plays.
constexpr double kFragmentSeconds = 1.0;
}  // namespace

bool AudioCopyWriter::describesSound(const media::AudioStreamDescription& format) {
    return format.formatId != 0 && format.channelsPerFrame > 0;
}

void AudioCopyWriter::append(const media::AudioSampleBuffer& buffer) {
    if (failed_ || closed_ || buffer.frameCount < 1 || !buffer.presentationTime.isNumeric()) return;
    const MediaTime pts = buffer.presentationTime;
    if (!writer_) {
        if (!open(buffer, pts)) {
            failed_ = true;
            return;
        }
    }
    if (!writer_ || !start_) return;
    if (pts < *start_) return;

    if (writer_->status() == AacFileWriter::Status::writing) {
        // The encoder must never hold up the capture queue: a buffer it cannot take now is lost.
        if (!writer_->isReadyForMoreMediaData()) return;
        auto shifted = moved(buffer, *start_);
        if (!shifted) return;
        // A refused buffer ends the writer, whose status then says why.
        (void)writer_->append(*shifted);
    } else if (writer_->status() == AacFileWriter::Status::failed) {
        failed_ = true;
        writeFailure_ = writer_->error().value_or(
            foundation::Error{"The sound copy " + url_.filename().string() + " could not be written."});
    }
}

std::optional<foundation::Error> AudioCopyWriter::takeWriteFailure() {
    return std::exchange(writeFailure_, std::nullopt);
}

bool AudioCopyWriter::open(const media::AudioSampleBuffer& like, const MediaTime& at) {
    const media::AudioStreamDescription& format = like.format;
    if (!describesSound(format) || !(format.sampleRate > 0) || !std::isfinite(format.sampleRate))
        return false;

    (void)foundation::removeFileOnly(url_);
    media::AacFileSettings settings;
    settings.sampleRate = int32_t(std::lround(format.sampleRate));
    settings.channels = format.channelsPerFrame < 2 ? 1 : 2;
    settings.bitRate = settings.channels == 1 ? 128000 : 256000;
    settings.fragmentSeconds = kFragmentSeconds;
    auto created = AacFileWriter::create(url_, settings);
    if (!created) return false;
    if ((*created)->status() != AacFileWriter::Status::writing) {
        (*created)->cancel();
        return false;
    }
    writer_ = std::move(*created);
    start_ = at;
    return true;
}

std::optional<media::AudioSampleBuffer> AudioCopyWriter::moved(const media::AudioSampleBuffer& buffer,
                                                               const MediaTime& back) {
    media::AudioSampleBuffer copy = buffer;
    copy.presentationTime = buffer.presentationTime - back;
    if (!copy.presentationTime.isNumeric()) return std::nullopt;
    return copy;
}

std::optional<AudioCopies::Copy> AudioCopyWriter::finish(foundation::SerialQueue& queue) {
    std::unique_ptr<AacFileWriter> writer;
    std::optional<MediaTime> start;
    bool failed = false;
    // Queued behind every buffer already handed to the queue; anything later finds the copy closed.
    queue.sync([&] {
        closed_ = true;
        writer = std::move(writer_);
        start = start_;
        failed = failed_;
    });
    if (!writer || !start) return std::nullopt;
    // A file that could not be written on keeps what it holds.
    if (writer->status() == AacFileWriter::Status::failed && writer->keptFile()) return std::nullopt;
    if (failed || writer->status() != AacFileWriter::Status::writing) {
        writer->cancel();
        (void)foundation::removeFileOnly(url_);
        return std::nullopt;
    }
    if (writer->finish() == AacFileWriter::Status::completed)
        return AudioCopies::Copy{url_, start->seconds()};
    if (!writer->keptFile()) (void)foundation::removeFileOnly(url_);
    return std::nullopt;
}

void AudioCopyWriter::cancel() {
    closed_ = true;
    if (writer_ && writer_->status() == AacFileWriter::Status::writing) writer_->cancel();
    (void)foundation::removeFileOnly(url_);
}

}  // namespace kiv::recorder
