#pragma once
// Frame maskers: one masker bound to one source turns each decoded frame into its mask (see
// frame_mask.hpp), and a factory picks and builds the masker once the source is known. The
// platform masker, VisionMatter, lifts the subject with the system's subject segmenter, every stage
// of it pinned to the compute device, and brings the upright mask back to the coded geometry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kiv/cutout/frame_mask.hpp"
#include "kiv/cutout/gpu_color_converter.hpp"
#include "kiv/cutout/gpu_model.hpp"
#include "kiv/cutout/model_image_processor.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/ml/subject_segmenter.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

// A masker's refusal: the engine's own error, or one of model image processing.
using FrameMaskerFailure = std::variant<video_core::CutoutError, GPUModelError>;
std::string describe(const FrameMaskerFailure& failure);
template <class T>
using MaskerResult = foundation::Expected<T, FrameMaskerFailure>;

struct FrameMaskerFactoryContext {
    std::string model;
    int64_t sourceWidth = 0;
    int64_t sourceHeight = 0;
    foundation::AffineTransform sourceTransform;
    int64_t displayWidth = 0;
    int64_t displayHeight = 0;
    std::optional<std::filesystem::path> modelDirectory;

    // The display size is the upright size of the source under its transform, rounded. A source
    // whose size is not positive or whose transform is not finite is refused with a sentence naming
    // `sourcePath`.
    static video_core::CutoutResult<FrameMaskerFactoryContext> make(
        std::string model, int64_t sourceWidth, int64_t sourceHeight,
        const foundation::AffineTransform& sourceTransform,
        std::optional<std::filesystem::path> modelDirectory, const std::filesystem::path& sourcePath);
};

class FrameMasker {
  public:
    virtual ~FrameMasker() = default;
    // Stage name to the device that runs it.
    virtual const std::map<std::string, std::string>& computeDevices() const = 0;
    // The mask of one decoded frame in coded orientation; may be the masker's own buffer,
    // overwritten by the next call.
    virtual MaskerResult<FrameMask> mask(const media::PixelBuffer& frame) = 0;
};

class FrameMaskerFactory {
  public:
    virtual ~FrameMaskerFactory() = default;
    virtual MaskerResult<std::shared_ptr<FrameMasker>> make(const FrameMaskerFactoryContext& context) = 0;
};

// The orientation that uprights frames coded under a track transform (tx and ty do not matter);
// only quarter turns and mirrors are accepted.
video_core::CutoutResult<ml::ImageOrientation> imageOrientation(const foundation::AffineTransform& transform);

// Which subject segmenter the platform masker uses: the switch KIV_TEST_SEGMENTER=deterministic
// picks the model-free one; otherwise the installed model is needed.
using SegmenterProvider = std::function<video_core::CutoutResult<std::unique_ptr<ml::SubjectSegmenter>>()>;
video_core::CutoutResult<std::unique_ptr<ml::SubjectSegmenter>> systemSubjectSegmenter();
// Where the segmentation model is installed: "kiv/subject-segmenter" in the user's data folder
// (XDG_DATA_HOME, or ~/.local/share); empty when neither is known.
std::filesystem::path subjectModelFolder();

class VisionMatter final : public FrameMasker {
  public:
    static MaskerResult<std::shared_ptr<VisionMatter>> create(
        const FrameMaskerFactoryContext& context, std::unique_ptr<ml::SubjectSegmenter> segmenter,
        std::shared_ptr<compute::ComputeDevice> device = compute::ComputeDevice::systemDefault());

    const std::map<std::string, std::string>& computeDevices() const override { return computeDevices_; }
    MaskerResult<FrameMask> mask(const media::PixelBuffer& frame) override;

    ml::ImageOrientation orientation() const { return orientation_; }
    bool hasMaskRestorer() const { return maskRestorer_ != nullptr; }

  private:
    VisionMatter() = default;
    std::unique_ptr<ml::SubjectSegmenter> request_;
    ml::ImageOrientation orientation_ = ml::ImageOrientation::up;
    std::unique_ptr<ModelImageProcessor> maskRestorer_;
    std::unique_ptr<GPUColorConverter> converter_;
    std::shared_ptr<compute::ComputeDevice> device_;
    int64_t sourceWidth_ = 0, sourceHeight_ = 0;
    std::map<std::string, std::string> computeDevices_;
};

// Builds VisionMatter for the model ids "vision" and "auto".
class VisionFrameMaskerFactory final : public FrameMaskerFactory {
  public:
    explicit VisionFrameMaskerFactory(SegmenterProvider segmenters = systemSubjectSegmenter)
        : segmenters_(std::move(segmenters)) {}
    MaskerResult<std::shared_ptr<FrameMasker>> make(const FrameMaskerFactoryContext& context) override;

  private:
    SegmenterProvider segmenters_;
};

}  // namespace kiv::cutout
