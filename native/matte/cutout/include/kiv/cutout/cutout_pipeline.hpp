#pragma once
// The render of one cut-out: the source is decoded from its first sample, every frame of the
// requested range is masked, colour-converted, corrected, composited with its alpha and written,
// in presentation order; the movie is then finished, read back and compared with the source's
// timeline. Every stage runs on the render's one compute device. Decoding, masking and colour
// conversion run on threads of their own, a few frames ahead of the frame being written, so that
// the stages overlap; the masker is still called for one frame after the other, and the progress
// callback on the caller's thread.
//
// Nothing is removed on the way out of a failed render: from the writer's creation on, whatever was
// written stays at the output for the caller to keep or remove.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/alpha_movie_writer.hpp"
#include "kiv/cutout/alpha_output_validator.hpp"
#include "kiv/cutout/cutout_action.hpp"
#include "kiv/cutout/cutout_report.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/cutout_error.hpp"
#include "kiv/video_core/decoded_frame.hpp"

namespace kiv::cutout {

// A render's failure: the engine's own error, or a masker's or model's refusal, passed on as it came.
using CutoutFailure = FrameMaskerFailure;
template <class T>
using RenderResult = foundation::Expected<T, CutoutFailure>;

// Called after every written frame with the frames written so far and the number requested; a
// failure it returns ends the render with that failure.
using RenderProgress = std::function<CutoutResult<void>(int64_t written, int64_t requested)>;

inline constexpr const char* kNoCompressedSamples = "The input has no compressed video samples.";
inline constexpr const char* kNoFormatDescription = "The first compressed sample has no format description.";
inline constexpr const char* kReorderBufferExceeded =
    "The source exceeds the supported 32-frame hardware reorder buffer.";
inline constexpr const char* kMissingPresentationTimes =
    "The hardware decoder did not produce every requested presentation timestamp.";
inline constexpr const char* kResolutionNotPreserved =
    "The alpha output did not preserve the source resolution.";
inline constexpr const char* kTimelineNotPreserved =
    "The alpha output did not preserve source presentation times and durations.";

// Decoded frames that may wait for their turn before a further sample is read.
inline constexpr size_t kMaxPendingFrames = 32;

// The decoder a render drives: the hardware decoder, unless a test puts another in its place.
class SampleDecoder {
  public:
    virtual ~SampleDecoder() = default;
    // See HardwareVideoDecoder::decode and finish.
    virtual CutoutResult<std::vector<video_core::DecodedFrame>> decode(const media::CompressedSample& sample,
                                                                       bool emitFrame,
                                                                       bool waitForOutput) = 0;
    virtual CutoutResult<std::vector<video_core::DecodedFrame>> finish() = 0;
    virtual bool usingHardware() const = 0;
};

using SampleDecoderFactory = std::function<CutoutResult<std::unique_ptr<SampleDecoder>>(
    std::shared_ptr<const media::FormatDescription> format, video_core::DecodedPixelFormat pixelFormat)>;

// The hardware decoder behind the seam.
CutoutResult<std::unique_ptr<SampleDecoder>> makeHardwareSampleDecoder(
    std::shared_ptr<const media::FormatDescription> format, video_core::DecodedPixelFormat pixelFormat);

// What tests put in place of the machine's clock, decoder, device and refusals.
struct CutoutPipelineHooks {
    const foundation::Clock* clock = nullptr;  // the wall clock when none
    SampleDecoderFactory decoder;              // the hardware decoder when none
    // The device of the matte and the stages on it; the system's default when none.
    std::shared_ptr<compute::ComputeDevice> device;
    AlphaMovieWriterOptions writer;  // its test hooks also reach the encoder probe
    // Sees the read-back of the written movie before it is compared with the source.
    std::function<void(ValidatedAlphaOutput&)> validated;
};

class CutoutPipeline {
  public:
    explicit CutoutPipeline(std::shared_ptr<FrameMaskerFactory> maskerFactory, CutoutPipelineHooks hooks = {})
        : maskerFactory_(std::move(maskerFactory)), hooks_(std::move(hooks)) {}

    // Renders `request.input` into `request.output`, which must not exist yet. The first failure
    // ends the render; a render keeps nothing for the next one.
    RenderResult<CutoutReport> render(const CutoutRequest& request,
                                      const RenderProgress& progress = {}) const;

  private:
    std::shared_ptr<FrameMaskerFactory> maskerFactory_;
    CutoutPipelineHooks hooks_;
};

}  // namespace kiv::cutout
