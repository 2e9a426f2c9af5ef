/*
 * Tells HDR transfer functions from the rest and builds a color space from optional attachments,
 * yielding none when primaries or transfer are missing or unspecified.
 */
#include "kiv/media/color.hpp"

namespace kiv::media {

bool isHighDynamicRange(TransferFunction transfer) {
    return transfer == TransferFunction::smpte2084 || transfer == TransferFunction::aribStdB67;
}

std::optional<ColorSpace> colorSpaceFromAttachments(const ColorAttachments& attachments) {
    if (!attachments.colorPrimaries || !attachments.transferFunction) return std::nullopt;
    if (*attachments.colorPrimaries == ColorPrimaries::unspecified ||
        *attachments.transferFunction == TransferFunction::unspecified) {
        return std::nullopt;
    }
    // The matrix takes no part in the checks above: it is passed on as it came.
    return ColorSpace{*attachments.colorPrimaries, *attachments.transferFunction, attachments.yCbCrMatrix};
}

}  // namespace kiv::media
