#pragma once
// Turns the decoder's pictures into our pixel buffers: 'BGRA' through the source's Y'CbCr matrix
// (BT.709 when untagged), keeping alpha when the source has it, or 'x420' in video range.
#include <optional>

#include "ffmpeg.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::media::detail {

class PictureConverter {
  public:
    PictureConverter(PixelFormat target, const FormatDescription& format);

    // A buffer from the converter's pool holding the picture, tagged with the source's colours.
    foundation::Result<PixelBuffer> convert(const AVFrame& picture);

  private:
    struct ScalerKey {
        int width = 0;
        int height = 0;
        int sourceFormat = -1;
        int matrix = 0;
        bool fullRange = false;
        bool operator==(const ScalerKey&) const = default;
    };
    foundation::Status prepare(const AVFrame& picture);

    PixelFormat target_;
    // Tags of the container's sample description; the picture's own tags fill in what it lacks.
    ColorAttachments containerTags_;
    std::optional<bool> containerFullRange_;
    ffmpeg::ScalerPtr scaler_;
    ScalerKey scalerKey_;
    bool narrowSource_ = false;  // fewer than 10 bits a sample
    std::optional<PixelBufferPool> pool_;
};

}  // namespace kiv::media::detail
