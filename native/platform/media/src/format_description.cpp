#include "kiv/media/format_description.hpp"

#include "kiv/foundation/fourcc.hpp"

namespace kiv::media {

ColorAttachments FormatDescription::colorAttachments() const {
    return ColorAttachments{extensions.colorPrimaries, extensions.transferFunction, extensions.yCbCrMatrix};
}

bool FormatDescription::isHighDynamicRange() const {
    return extensions.transferFunction && media::isHighDynamicRange(*extensions.transferFunction);
}

std::string describe(const FormatDescription& format) {
    const char* type = format.mediaType == MediaType::video   ? "video"
                       : format.mediaType == MediaType::audio ? "audio"
                                                              : "other";
    std::string text = std::string(type) + " '" + foundation::fourCharCodeText(format.codec) + "'";
    if (format.mediaType == MediaType::video) {
        text += " " + std::to_string(format.width) + "x" + std::to_string(format.height);
    }
    return text;
}

}  // namespace kiv::media
