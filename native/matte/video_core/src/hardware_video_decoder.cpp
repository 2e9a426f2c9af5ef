/*
 * Feeds compressed samples to a platform decoder session and hands its pictures back to the
 * caller. The session's callback puts each picture or failure into the mailbox under a lock, and a
 * waiting decode() or finish() first waits for the session and then empties the mailbox. Errors
 * returned directly by a session call go straight to the caller and are not stored, while errors
 * reported through the callback stay in the mailbox.
 */
#include "kiv/video_core/hardware_video_decoder.hpp"

#include "kiv/foundation/fourcc.hpp"

namespace kiv::video_core {

// Collects what the session's thread delivers until the owner's thread takes it.
class HardwareVideoDecoder::FrameMailbox {
  public:
    void deliver(media::DecoderStatus status, const media::PixelBuffer* buffer,
                 const foundation::MediaTime& presentationTime, const foundation::MediaTime& duration) {
        std::lock_guard guard(lock_);
        if (status != media::DecoderStatus::ok) {
            // The latest failure wins; whatever picture came with it is ignored.
            failure_ = CutoutError::status("Hardware video decode", status);
            return;
        }
        // A success without a picture adds nothing.
        if (buffer) frames_.push_back(DecodedFrame{*buffer, presentationTime, duration});
    }

    // The frames delivered since the last take, or the stored failure. A failure stays: every
    // later take fails the same way, and the frames stay where they are.
    CutoutResult<std::vector<DecodedFrame>> take() {
        std::lock_guard guard(lock_);
        // Checked before the frames, so pictures delivered ahead of a failure are withheld too.
        if (failure_) return *failure_;
        std::vector<DecodedFrame> taken(std::make_move_iterator(frames_.begin()),
                                        std::make_move_iterator(frames_.end()));
        frames_.clear();  // keeps the storage for the next pictures
        return taken;
    }

  private:
    // Guards frames_ and failure_, which the session's thread writes and the owner's thread reads.
    std::mutex lock_;
    std::vector<DecodedFrame> frames_;
    std::optional<CutoutError> failure_;
};

HardwareVideoDecoder::HardwareVideoDecoder(std::shared_ptr<const media::FormatDescription> format)
    : mailbox_(std::make_unique<FrameMailbox>()), format_(std::move(format)) {}

HardwareVideoDecoder::~HardwareVideoDecoder() {
    // The session's thread writes into the mailbox until the session has ended.
    if (session_) session_->invalidate();
    // Freed only after invalidate(), because the session's callback holds a bare pointer to it.
    mailbox_.reset();
    session_.reset();
    format_.reset();
}

CutoutResult<std::unique_ptr<HardwareVideoDecoder>> HardwareVideoDecoder::create(
    std::shared_ptr<const media::FormatDescription> format, DecodedPixelFormat pixelFormat) {
    if (!format)
        return CutoutError::status("Hardware decoder creation", media::DecoderStatus::parameterError);
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<HardwareVideoDecoder> decoder(new HardwareVideoDecoder(std::move(format)));
    // The parameter has been moved from by now; the decoder's own copy is the one to read.
    const media::FormatDescription& description = *decoder->format_;

    if (!media::DecoderSession::isHardwareDecodeSupported(description.codec)) {
        return CutoutError::failed("VideoToolbox reports no hardware decoder for source codec " +
                                   foundation::fourCharCodeText(description.codec) + ".");
    }

    // The mailbox outlives the session (see the destructor), so the callback holds it unowned.
    FrameMailbox* mailbox = decoder->mailbox_.get();
    auto created = media::DecoderSession::create(
        description, video_core::pixelFormat(pixelFormat),
        [mailbox](media::DecoderStatus status, const media::PixelBuffer* buffer,
                  const foundation::MediaTime& presentationTime, const foundation::MediaTime& duration) {
            mailbox->deliver(status, buffer, presentationTime, duration);
        });
    if (created.status != media::DecoderStatus::ok || !created.session) {
        return CutoutError::status("Hardware decoder creation", created.status);
    }
    decoder->session_ = std::move(created.session);

    // Only a definite yes passes: both false and an empty optional differ from optional(true).
    if (decoder->session_->usingHardwareAcceleratedDecoder() != std::optional<bool>(true)) {
        decoder->session_->invalidate();
        return CutoutError::failed(
            "VideoToolbox created a decoder but did not report hardware acceleration.");
    }
    decoder->usingHardware_ = true;
    return decoder;
}

CutoutResult<std::vector<DecodedFrame>> HardwareVideoDecoder::decode(const media::CompressedSample& sample,
                                                                     bool emitFrame, bool waitForOutput,
                                                                     bool compactFrame) {
    if (!session_ || !session_->isValid()) return CutoutError::failed("The hardware decoder is unavailable.");
    // The null check must precede the dereference. Comparing pointers first spares the full
    // comparison for samples that share the decoder's own description.
    if (sample.data.empty() || !sample.format || !(sample.format == format_ || *sample.format == *format_)) {
        return CutoutError::failed(
            "The compressed sample is not ready or does not match the decoder format.");
    }
    auto flags = media::DecodeFlags::asynchronous;
    if (!emitFrame) flags = flags | media::DecodeFlags::doNotOutput;
    if (compactFrame) flags = flags | media::DecodeFlags::compact;
    // A refused submission is returned at once and never enters the mailbox, so a later call can
    // still succeed.
    if (media::DecoderStatus status = session_->decode(sample, flags); status != media::DecoderStatus::ok) {
        return CutoutError::status("Hardware video decode", status);
    }
    // The mailbox is not looked at here, so a stored failure shows only at the next waiting call
    // or finish().
    if (!waitForOutput) return std::vector<DecodedFrame>{};
    // Pictures arrive asynchronously, so the mailbox is read only after this wait. If the wait
    // fails, whatever was delivered stays there for the next hand-over.
    if (media::DecoderStatus status = session_->waitForAsynchronousFrames();
        status != media::DecoderStatus::ok) {
        return CutoutError::status("Hardware video decode wait", status);
    }
    return mailbox_->take();
}

CutoutResult<std::vector<DecodedFrame>> HardwareVideoDecoder::finish() {
    // Without a valid session there is nothing to flush, which counts as an empty success;
    // decode() fails in the same state.
    if (!session_ || !session_->isValid()) return std::vector<DecodedFrame>{};
    // The held-back pictures must be released before the wait below, or the wait would not cover
    // them.
    if (media::DecoderStatus status = session_->finishDelayedFrames(); status != media::DecoderStatus::ok) {
        return CutoutError::status("Hardware decoder flush", status);
    }
    if (media::DecoderStatus status = session_->waitForAsynchronousFrames();
        status != media::DecoderStatus::ok) {
        return CutoutError::status("Hardware decoder flush wait", status);
    }
    return mailbox_->take();
}

}  // namespace kiv::video_core
