#pragma once
// One hardware decoder session for one format description: compressed samples in, one at a time,
// DecodedFrame values out in the chosen pixel format. There is no software fallback: a codec
// without a hardware decoder, or a session that does not confirm hardware, is refused.
//
// Not safe for concurrent decode/finish calls; the owner calls from one thread at a time. The
// session delivers pictures on a thread of its own into a mailbox that the owner's calls empty.
// A decode failure that the session reports there is kept: every later waiting decode and every
// finish fails with it.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kiv/media/decoder_session.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/cutout_error.hpp"
#include "kiv/video_core/decoded_frame.hpp"

namespace kiv::video_core {

class HardwareVideoDecoder final {
  public:
    static CutoutResult<std::unique_ptr<HardwareVideoDecoder>> create(
        std::shared_ptr<const media::FormatDescription> format, DecodedPixelFormat pixelFormat);

    ~HardwareVideoDecoder();
    HardwareVideoDecoder(const HardwareVideoDecoder&) = delete;
    HardwareVideoDecoder& operator=(const HardwareVideoDecoder&) = delete;

    // Submits the sample; with `emitFrame` false it is decoded (later pictures may refer to it) but
    // never delivered. With `waitForOutput` it waits for the session and returns every frame
    // delivered since the last hand-over (possibly none: reordered pictures come later); without,
    // it returns nothing at once and the frames wait for the next hand-over. With `compactFrame` a
    // 'BGRA' decoder may deliver the picture as a compact 8-bit 4:2:0 copy (media::DecodeFlags::compact).
    CutoutResult<std::vector<DecodedFrame>> decode(const media::CompressedSample& sample, bool emitFrame,
                                                   bool waitForOutput, bool compactFrame = false);
    // Flushes the pictures the session holds back for reordering and returns every frame still held.
    CutoutResult<std::vector<DecodedFrame>> finish();

    bool usingHardware() const { return usingHardware_; }
    const media::FormatDescription& format() const { return *format_; }

  private:
    class FrameMailbox;
    HardwareVideoDecoder(std::shared_ptr<const media::FormatDescription> format);

    std::unique_ptr<FrameMailbox> mailbox_;
    std::unique_ptr<media::DecoderSession> session_;
    std::shared_ptr<const media::FormatDescription> format_;
    bool usingHardware_ = false;
};

}  // namespace kiv::video_core
