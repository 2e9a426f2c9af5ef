#pragma once
// Turns decoded pictures upright by the track's display transform, tone-maps high-dynamic-range
// pictures to standard range on the way, and always hands back 8-bit BGRA on a shareable surface.
// A picture that needs neither is passed through untouched: the decoder already made it BGRA.
#include <memory>

#include "kiv/foundation/geometry.hpp"
#include "kiv/media/color.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/video_core/decoded_frame.hpp"
#include "kiv/video_frames/native_frame_error.hpp"

namespace kiv::video_frames {

// Whether the format's transfer function is HLG or PQ.
bool isHighDynamicRange(const media::FormatDescription& format);

// Refusals of the compute device, for tests.
struct FrameOrienterFaults {
    bool noComputeDevice = false;   // construction fails
    bool refuseAllocation = false;  // every output buffer fails to allocate
};

class FrameOrienter {
  public:
    // `sourceColor` is the track's colour tags; a picture's own tags take precedence over them.
    static FramesResult<std::unique_ptr<FrameOrienter>> create(const foundation::AffineTransform& transform,
                                                               bool toneMapsHighDynamicRange,
                                                               media::ColorAttachments sourceColor = {},
                                                               FrameOrienterFaults faults = {});

    // The upright BGRA picture with the input's presentation time and duration; the input's buffer
    // is never written.
    FramesResult<video_core::DecodedFrame> apply(const video_core::DecodedFrame& frame) const;

    const foundation::AffineTransform& transform() const { return transform_; }
    bool toneMapsHighDynamicRange() const { return toneMapsHighDynamicRange_; }

  private:
    FrameOrienter(const foundation::AffineTransform& transform, bool toneMaps,
                  media::ColorAttachments sourceColor, FrameOrienterFaults faults)
        : transform_(transform),
          toneMapsHighDynamicRange_(toneMaps),
          sourceColor_(sourceColor),
          faults_(faults) {}

    foundation::AffineTransform transform_;
    bool toneMapsHighDynamicRange_;
    media::ColorAttachments sourceColor_;
    FrameOrienterFaults faults_;
};

}  // namespace kiv::video_frames
