/*
 * Produces a foreground mask for a video frame by running a subject segmenter. A factory context
 * is validated first and carries the picture size, transform and display size; the factory checks
 * the model name, obtains a segmenter and hands both to the matter's creation. Creation settles
 * the orientation, an optional mask restorer and a compute device for each stage, so that masking
 * a frame only has to convert it to BGRA if needed, segment it and pass the mask through the
 * restorer if there is one. Failures travel as a variant that describe turns into text.
 */
#include "kiv/cutout/frame_masker.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "kiv/ml/model_bundle.hpp"
#include "kiv/video_core/orientation.hpp"

namespace kiv::cutout {
using video_core::CutoutError;
using video_core::CutoutResult;
namespace fs = std::filesystem;

// Whatever is not a CutoutError is taken to be a GPUModelError; std::get throws if the variant
// holds neither.
std::string describe(const FrameMaskerFailure& failure) {
    if (const auto* error = std::get_if<CutoutError>(&failure)) return error->errorDescription();
    return std::get<GPUModelError>(failure).message();
}

CutoutResult<FrameMaskerFactoryContext> FrameMaskerFactoryContext::make(
    std::string model, int64_t sourceWidth, int64_t sourceHeight,
    const foundation::AffineTransform& sourceTransform, std::optional<fs::path> modelDirectory,
    const fs::path& sourcePath) {
    const foundation::AffineTransform& t = sourceTransform;
    // A NaN or infinite entry would give llround below no meaningful result, so such a transform
    // is refused before the bounds are computed.
    const bool finite = std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) &&
                        std::isfinite(t.d) && std::isfinite(t.tx) && std::isfinite(t.ty);
    if (sourceWidth < 1 || sourceHeight < 1 || !finite) {
        return CutoutError::failed(
            "The input movie's picture size or orientation cannot be used: " + sourcePath.string() + ".");
    }
    const foundation::Rect display = video_core::transformedDisplayBounds(sourceWidth, sourceHeight, t);
    FrameMaskerFactoryContext context;
    context.model = std::move(model);
    context.sourceWidth = sourceWidth;
    context.sourceHeight = sourceHeight;
    context.sourceTransform = t;
    // Transformed bounds can carry a tiny fractional error, so they are rounded, not truncated:
    // 1079.9999 becomes 1080, where a plain cast would give 1079.
    context.displayWidth = int64_t(std::llround(display.size.width));
    context.displayHeight = int64_t(std::llround(display.size.height));
    context.modelDirectory = std::move(modelDirectory);
    return context;
}

// Looks only at the linear part a, b, c, d; the translation plays no part, so a rotated picture
// matches whatever offset moves it back into view.
CutoutResult<ml::ImageOrientation> imageOrientation(const foundation::AffineTransform& transform) {
    using ml::ImageOrientation;
    const double entries[4] = {transform.a, transform.b, transform.c, transform.d};
    int rounded[4];
    for (int i = 0; i < 4; ++i) {
        const double r = std::round(entries[i]);
        // Each entry must lie within 1e-6 of -1, 0 or 1: 0.9999999 is accepted as 1, while 0.7071
        // rounds to 1 but is 0.29 away and fails. The negated comparison also catches NaN, which
        // keeps the integer cast below defined.
        if (!(std::abs(entries[i] - r) <= 1e-6) || std::abs(r) > 1) {
            return CutoutError::failed(
                "The video orientation transform is not a supported right-angle rotation.");
        }
        rounded[i] = int(r);
    }
    for (auto orientation :
         {ImageOrientation::up, ImageOrientation::down, ImageOrientation::left, ImageOrientation::right,
          ImageOrientation::upMirrored, ImageOrientation::downMirrored, ImageOrientation::leftMirrored,
          ImageOrientation::rightMirrored}) {
        const ml::OrientationMatrix m = ml::orientationMatrix(orientation);
        if (m.a == rounded[0] && m.b == rounded[1] && m.c == rounded[2] && m.d == rounded[3])
            return orientation;
    }
    return CutoutError::failed("The video orientation transform is not a supported right-angle rotation.");
}

fs::path subjectModelFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_DATA_HOME counts as unset and falls back to HOME. With neither variable set the
    // path stays empty, which the caller must read as having no model folder.
    const fs::path data = dataHome && *dataHome ? fs::path(dataHome)
                          : home                ? fs::path(home) / ".local" / "share"
                                                : fs::path();
    return data.empty() ? fs::path() : data / "kiv" / "subject-segmenter";
}

CutoutResult<std::unique_ptr<ml::SubjectSegmenter>> systemSubjectSegmenter() {
    const char* choice = std::getenv("KIV_TEST_SEGMENTER");
    // This choice returns before the folder is looked up, so it works with no model installed;
    // another value, or none, goes on to the installed model.
    if (choice && std::string(choice) == "deterministic") return ml::makeDeterministicSegmenter();
    const fs::path folder = subjectModelFolder();
    std::error_code ignored;
    // The empty test comes first because joining an empty folder with the file name would look in
    // the current directory. The error_code overload keeps a failing file query from throwing, so
    // an unreadable folder is reported like a missing model.
    if (folder.empty() || !fs::is_regular_file(folder / ml::kModelFileName, ignored)) {
        return CutoutError::failed(
            "Subject lifting needs its segmentation model, which is not installed: run "
            "scripts/install-subject-model.");
    }
    auto segmenter = ml::makeModelSegmenter(folder);
    if (!segmenter) return CutoutError::from(segmenter.error());
    return std::move(*segmenter);
}

// Takes ownership of the segmenter and finishes all setup that can be refused before a frame
// arrives. An early return drops the half-built matter together with its segmenter.
MaskerResult<std::shared_ptr<VisionMatter>> VisionMatter::create(
    const FrameMaskerFactoryContext& context, std::unique_ptr<ml::SubjectSegmenter> segmenter,
    std::shared_ptr<compute::ComputeDevice> device) {
    std::shared_ptr<VisionMatter> matter(new VisionMatter());
    matter->request_ = std::move(segmenter);
    matter->device_ = std::move(device);
    matter->sourceWidth_ = context.sourceWidth;
    matter->sourceHeight_ = context.sourceHeight;
    auto orientation = imageOrientation(context.sourceTransform);
    if (!orientation) return FrameMaskerFailure(orientation.error());
    matter->orientation_ = *orientation;
    // An upright picture needs no restorer, and mask() reads the missing restorer as leave the
    // mask alone. Otherwise the restorer is given both sizes: a 1920 x 1080 source turned by 90
    // degrees has a display size of 1080 x 1920.
    if (matter->orientation_ != ml::ImageOrientation::up) {
        auto restorer = ModelImageProcessor::create(
            matter->device_, int32_t(context.sourceWidth), int32_t(context.sourceHeight),
            int32_t(context.displayWidth), int32_t(context.displayHeight), context.sourceTransform,
            ModelImageSizingPolicy::stretch);
        if (!restorer) return FrameMaskerFailure(restorer.error());
        matter->maskRestorer_ = std::move(*restorer);
    }
    auto stages = matter->request_->supportedDevices();
    if (!stages) return FrameMaskerFailure(CutoutError::from(stages.error()));
    if (stages->empty()) {
        return FrameMaskerFailure(
            CutoutError::failed("Vision reported no compute stages for foreground masking."));
    }
    for (const auto& [stage, devices] : *stages) {
        const ml::SegmenterDevice* chosen = nullptr;
        for (const auto& candidate : devices) {
            // The first compute device listed for the stage wins. A stage that offers none fails
            // the whole creation; it is not left to run on another kind of device.
            if (candidate.kind == ml::SegmenterDeviceKind::compute) {
                chosen = &candidate;
                break;
            }
        }
        if (!chosen) {
            return FrameMaskerFailure(
                CutoutError::failed("Vision does not offer a GPU for its " + stage + " compute stage."));
        }
        // The chosen pointer refers into the list owned by stages, which must therefore outlive
        // this loop. The description is recorded only once the segmenter has accepted the device.
        auto pinned = matter->request_->setDevice(stage, *chosen);
        if (!pinned) return FrameMaskerFailure(CutoutError::from(pinned.error()));
        matter->computeDevices_[stage] = chosen->description;
    }
    return matter;
}

MaskerResult<FrameMask> VisionMatter::mask(const media::PixelBuffer& frame) {
    const media::PixelBuffer* picture = &frame;
    // Declared outside the branch because picture may point into it: the converted pixels have to
    // stay alive until segment() returns.
    std::optional<media::PixelBuffer> converted;
    if (frame.pixelFormat() != media::PixelFormat::bgra) {
        // Decoded video reaches the segmenter as standard-range 'BGRA'.
        if (!converter_) {
            // Made on the first frame that is not BGRA and kept for the later ones, so a source
            // that delivers BGRA throughout never allocates a converter or its pool.
            auto made = GPUColorConverter::create(device_, int32_t(sourceWidth_), int32_t(sourceHeight_));
            if (!made) return FrameMaskerFailure(made.error());
            converter_ = std::move(*made);
        }
        auto result = converter_->convert(frame);
        if (!result) return FrameMaskerFailure(result.error());
        converted.emplace(std::move(*result));
        picture = &*converted;
    }
    auto segmented = request_->segment(*picture, orientation_);
    if (!segmented) return FrameMaskerFailure(CutoutError::from(segmented.error()));
    // Two layers are told apart here: the test above catches a run that failed, this one a run
    // that succeeded without finding a subject. Both become errors, so a caller never receives an
    // empty mask.
    if (!*segmented) {
        return FrameMaskerFailure(CutoutError::failed("Vision found no foreground subject in the frame."));
    }
    media::PixelBuffer mask = std::move(**segmented);
    // Checked before the restorer sees the mask, since the matte step later maps it as one float
    // per pixel and another format would be misread.
    if (mask.pixelFormat() != kFrameMaskFormat) {
        return FrameMaskerFailure(CutoutError::failed("Vision returned mask pixel format " +
                                                      std::to_string(uint32_t(mask.pixelFormat())) +
                                                      "; R32Float is required."));
    }
    if (!maskRestorer_) return mask;
    auto restored = maskRestorer_->restore(mask);
    if (!restored) return FrameMaskerFailure(restored.error());
    return std::move(*restored);
}

MaskerResult<std::shared_ptr<FrameMasker>> VisionFrameMaskerFactory::make(
    const FrameMaskerFactoryContext& context) {
    // Both accepted names lead to the same masker. Any other name is refused before a segmenter is
    // created.
    if (context.model != "vision" && context.model != "auto") {
        return FrameMaskerFailure(
            CutoutError::failed("KIVCutout does not include the " + context.model + " masker."));
    }
    auto segmenter = segmenters_();
    if (!segmenter) return FrameMaskerFailure(segmenter.error());
    auto matter = VisionMatter::create(context, std::move(*segmenter));
    if (!matter) return matter.error();
    return std::shared_ptr<FrameMasker>(std::move(*matter));
}

}  // namespace kiv::cutout
