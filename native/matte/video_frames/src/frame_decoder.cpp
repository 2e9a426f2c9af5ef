/*
 * Fits the decode core's hardware session to the FrameDecoder interface and supplies the factory
 * that opens such sessions. Samples, pictures and errors pass through unchanged; only the kind of
 * output wanted is translated.
 */
#include "kiv/video_frames/frame_decoder.hpp"

#include "kiv/video_core/hardware_video_decoder.hpp"

namespace kiv::video_frames {
using video_core::CutoutResult;
using video_core::DecodedFrame;

namespace {

class HardwareFrameDecoder final : public FrameDecoder {
  public:
    explicit HardwareFrameDecoder(std::unique_ptr<video_core::HardwareVideoDecoder> decoder)
        : decoder_(std::move(decoder)) {}
    CutoutResult<std::vector<DecodedFrame>> decode(const media::CompressedSample& sample, FrameOutput output,
                                                   bool waitForOutput) override {
        // The output kind becomes two flags, the second and the last argument: `none` gives false
        // and false, `kept` gives true and true, and another kind gives true and false.
        return decoder_->decode(sample, output != FrameOutput::none, waitForOutput,
                                output == FrameOutput::kept);
    }
    CutoutResult<std::vector<DecodedFrame>> finish() override { return decoder_->finish(); }
    // The hardware session's flush hands out everything and leaves the decoder clean.
    CutoutResult<std::vector<DecodedFrame>> drain() override { return decoder_->finish(); }

  private:
    std::unique_ptr<video_core::HardwareVideoDecoder> decoder_;
};

}  // namespace

FrameDecoderFactory hardwareDecoderFactory() {
    return [](std::shared_ptr<const media::FormatDescription> format,
              video_core::DecodedPixelFormat pixelFormat) -> CutoutResult<std::unique_ptr<FrameDecoder>> {
        auto decoder = video_core::HardwareVideoDecoder::create(std::move(format), pixelFormat);
        // The error keeps its status code, by which DecoderSessionBudget::retryAfter tells a
        // refusal worth another attempt from a lasting failure.
        if (!decoder) return decoder.error();
        return std::unique_ptr<FrameDecoder>(std::make_unique<HardwareFrameDecoder>(std::move(*decoder)));
    };
}

}  // namespace kiv::video_frames
