/*
 * Supplies the BT.709 tags, turns them or any other set into a colour space, and puts them on a
 * buffer. Both makeColorSpace() overloads share one path, so the tested refusal is the one real
 * callers get.
 */
#include "kiv/video_core/bt709_color.hpp"

namespace kiv::video_core {

media::ColorAttachments BT709Color::attachments() {
    return media::ColorAttachments{media::ColorPrimaries::bt709, media::TransferFunction::bt709,
                                   media::YCbCrMatrix::bt709};
}

CutoutResult<media::ColorSpace> BT709Color::makeColorSpace() {
    return makeColorSpace(attachments());
}

CutoutResult<media::ColorSpace> BT709Color::makeColorSpace(const media::ColorAttachments& tags) {
    auto space = media::colorSpaceFromAttachments(tags);
    // An empty answer from the platform layer becomes a CutoutError, so callers never dereference
    // a missing space.
    if (!space) return CutoutError::failed("The tagged BT.709 video color space is unavailable.");
    return *space;
}

void BT709Color::attach(media::PixelBuffer& buffer) {
    buffer.setAttachments(attachments(), media::AttachmentMode::shouldPropagate);
}

}  // namespace kiv::video_core
