#pragma once
// Turns the decoder's pictures into our pixel buffers: 'BGRA' through the source's Y'CbCr matrix
// (BT.709 when untagged), keeping alpha when the source has it, or 'x420' in video range; or, for
// pictures kept a while before anyone looks at them, a plain copy of an 8-bit 4:2:0 picture
// ('y420', or 'f420' for full range), which a CompactPictureConverter turns into the same 'BGRA'.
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
    // A compact converter (made for 'y420') copies the picture; it takes only compactable ones.
    foundation::Result<PixelBuffer> convert(const AVFrame& picture);

    // Whether the picture is 8-bit 4:2:0, which a compact converter copies as it is.
    static bool isCompactable(const AVFrame& picture);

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
    bool isFullRange(const AVFrame& picture) const;
    foundation::Result<PixelBuffer> copyCompact(const AVFrame& picture);
    void attachTags(const AVFrame& picture, PixelBuffer& buffer) const;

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
