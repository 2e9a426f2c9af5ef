/*
 * Adapts the hardware video decoder to the FrameDecoder interface and supplies the factory that
 * makes such adapters. Each adapter owns one decoder and keeps the format and pixel format it was
 * made with, because drain() needs them to build the next one. Decoder errors are handed to the
 * caller unchanged.
 */
#include "kiv/videoframes/frame_decoder.hpp"

#include "kiv/videocore/hardware_video_decoder.hpp"

namespace kiv::videoframes {
using videocore::CutoutResult;
using videocore::DecodedFrame;

namespace {

class HardwareFrameDecoder final : public FrameDecoder {
  public:
    HardwareFrameDecoder(std::unique_ptr<videocore::HardwareVideoDecoder> decoder,
                         std::shared_ptr<const media::FormatDescription> format,
                         videocore::DecodedPixelFormat pixelFormat)
        : decoder_(std::move(decoder)), format_(std::move(format)), pixelFormat_(pixelFormat) {}
    CutoutResult<std::vector<DecodedFrame>> decode(const media::CompressedSample& sample, FrameOutput output,
                                                   bool waitForOutput) override {
        // The output choice becomes two flags: none gives false and false, kept gives true and
        // true, and any other value gives true and false.
        return decoder_->decode(sample, output != FrameOutput::none, waitForOutput,
                                output == FrameOutput::kept);
    }
    CutoutResult<std::vector<DecodedFrame>> finish() override { return decoder_->finish(); }
    // The hardware session's flush hands out everything; the samples after it go to a session of
    // its own (a kept decoder, flushed clean), as after any restart.
    CutoutResult<std::vector<DecodedFrame>> drain() override {
        // The frames are collected before decoder_ is replaced, because the assignment destroys
        // the old decoder.
        auto frames = decoder_->finish();
        if (!frames) return frames;
        auto fresh = videocore::HardwareVideoDecoder::create(format_, pixelFormat_);
        if (!fresh) return fresh.error();
        decoder_ = std::move(*fresh);
        return frames;
    }

  private:
    std::unique_ptr<videocore::HardwareVideoDecoder> decoder_;
    std::shared_ptr<const media::FormatDescription> format_;
    videocore::DecodedPixelFormat pixelFormat_;
};

}  // namespace

FrameDecoderFactory hardwareDecoderFactory() {
    return [](std::shared_ptr<const media::FormatDescription> format,
              videocore::DecodedPixelFormat pixelFormat) -> CutoutResult<std::unique_ptr<FrameDecoder>> {
        // format is not moved here, since the adapter takes it over below.
        auto decoder = videocore::HardwareVideoDecoder::create(format, pixelFormat);
        if (!decoder) return decoder.error();
        return std::unique_ptr<FrameDecoder>(
            std::make_unique<HardwareFrameDecoder>(std::move(*decoder), std::move(format), pixelFormat));
    };
}

}  // namespace kiv::videoframes
