#pragma once
// The BT.709 colour tags that the cut-out programs put on the buffers they make.
#include "kiv/media/color.hpp"
#include "kiv/media/pixel_buffer.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::video_core {

struct BT709Color {
    BT709Color() = delete;

    // Colour primaries, transfer function and Y'CbCr matrix, all ITU-R BT.709-2.
    static media::ColorAttachments attachments();
    // The colour space of attachments(); fails with "The tagged BT.709 video color space is
    // unavailable." when none can be built.
    static CutoutResult<media::ColorSpace> makeColorSpace();
    // The same for any attachments (makeColorSpace() with the BT.709 ones); lets the refusal be tested.
    static CutoutResult<media::ColorSpace> makeColorSpace(const media::ColorAttachments& attachments);
    // Sets attachments() on the buffer, to propagate to buffers made from it.
    static void attach(media::PixelBuffer& buffer);
};

}  // namespace kiv::video_core
