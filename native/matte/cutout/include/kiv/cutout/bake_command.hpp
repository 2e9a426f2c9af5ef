#pragma once
// The "bake" command: one source movie into a new output folder holding the cut-out movie and its
// manifest, narrated as progress lines on standard output. The folder is built under a hidden
// staging name beside its final place and appears whole, by one rename that never replaces; every
// failure before that rename removes the staging folder.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "kiv/cutout/cutout_action.hpp"
#include "kiv/cutout/cutout_pipeline.hpp"
#include "kiv/cutout/cutout_report.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/cutout/media_metadata.hpp"
#include "kiv/foundation/clock.hpp"

namespace kiv::cutout {

inline constexpr const char* kRefusingExistingOutput = "Refusing to replace existing output directory: ";
inline constexpr const char* kUndeterminedFrameRate =
    "The input's frame rate cannot be determined: its first frame has no duration.";

using BakeRender =
    std::function<RenderResult<CutoutReport>(const CutoutRequest& request, const RenderProgress& progress)>;
using BakeInspection = std::function<video_core::CutoutResult<MediaMetadata>(const EstimateRequest& request)>;

// What tests put in place of the machine's clock, standard output, source inspection and render.
struct BakeHooks {
    const foundation::Clock* clock = nullptr;  // the wall clock when none: progress times, createdAt
    int output = STDOUT_FILENO;                // where the progress lines go
    BakeInspection inspect;                    // MediaMetadata::inspect when none
    BakeRender render;                         // the cut-out render pipeline when none
};

class BakeCommand {
  public:
    explicit BakeCommand(std::shared_ptr<FrameMaskerFactory> maskerFactory, BakeHooks hooks = {})
        : maskerFactory_(std::move(maskerFactory)), hooks_(std::move(hooks)) {}

    // Writes "start", "model", the "progress" lines and "done"; the caller writes the "error" line.
    RenderResult<void> run(const BakeRequest& request) const;

  private:
    std::shared_ptr<FrameMaskerFactory> maskerFactory_;
    BakeHooks hooks_;
};

}  // namespace kiv::cutout
