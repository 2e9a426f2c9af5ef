#pragma once
// The seam between a frame reader and its hardware session: the reader drives a FrameDecoder, made
// by a factory that is the hardware decoder in the library and a wrapped one in tests (to count
// submissions, or to inject what a session does rarely: malfunctions, deep reordering).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/cutout_error.hpp"
#include "kiv/video_core/decoded_frame.hpp"

namespace kiv::video_frames {

// What a submitted sample's picture is wanted for.
enum class FrameOutput : uint8_t {
    none,   // nothing: decoded only because later pictures refer to it
    shown,  // shown soon: delivered in the session's pixel format
    kept,   // kept a while first: may come as a compact 8-bit 4:2:0 copy, converted when shown
};

class FrameDecoder {
  public:
    virtual ~FrameDecoder() = default;
    virtual video_core::CutoutResult<std::vector<video_core::DecodedFrame>> decode(
        const media::CompressedSample& sample, FrameOutput output, bool waitForOutput) = 0;
    virtual video_core::CutoutResult<std::vector<video_core::DecodedFrame>> finish() = 0;
    // Every picture of the samples submitted so far, without waiting for the samples that frame
    // threads and reordering would otherwise wait for. Later samples must start again at a
    // refresh point: the decoder keeps no reference pictures. A decoder that cannot drain gives
    // nothing and goes on as before.
    virtual video_core::CutoutResult<std::vector<video_core::DecodedFrame>> drain() {
        return std::vector<video_core::DecodedFrame>{};
    }
};

using FrameDecoderFactory = std::function<video_core::CutoutResult<std::unique_ptr<FrameDecoder>>(
    std::shared_ptr<const media::FormatDescription> format, video_core::DecodedPixelFormat pixelFormat)>;

// Makes HardwareVideoDecoder sessions.
FrameDecoderFactory hardwareDecoderFactory();

}  // namespace kiv::video_frames
