#include "kiv/cutout/bake_command.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/cutout/bake_manifest.hpp"
#include "kiv/cutout/progress_emitter.hpp"
#include "kiv/foundation/files.hpp"

namespace kiv::cutout {

namespace fs = std::filesystem;
using video_core::CutoutError;
using video_core::CutoutResult;

namespace {

// OUTPUT_DIR as a folder path: absolute, without trailing slashes, so its last component is the
// folder's name.
fs::path outputFolder(const fs::path& given) {
    std::error_code ignored;  // without a current folder the path stays as given
    fs::path absolute = fs::absolute(given, ignored);
    std::string text = absolute.empty() ? given.string() : absolute.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool entryExists(const fs::path& path) {
    std::error_code error;
    // A link counts as an entry even when it leads nowhere.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

CutoutResult<void> createParent(const fs::path& parent) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
        return CutoutError::failed("The folder \"" + parent.string() +
                                   "\" could not be created: " + error.message() + ".");
    }
    return {};
}

// The last entry of each list, or 0 for an empty one: the end of the written movie.
double movieEnd(const OutputValidation& validation) {
    const double start = validation.presentationSeconds.empty() ? 0 : validation.presentationSeconds.back();
    const double duration = validation.durationSeconds.empty() ? 0 : validation.durationSeconds.back();
    return start + duration;
}

}  // namespace

RenderResult<void> BakeCommand::run(const BakeRequest& request) const {
    const foundation::Clock& clock = hooks_.clock ? *hooks_.clock : foundation::WallClock::shared();

    const EstimateRequest inspection{request.input, request.fromSeconds, request.toSeconds, request.model,
                                     request.modelDirectory};
    auto inspected = hooks_.inspect ? hooks_.inspect(inspection) : MediaMetadata::inspect(inspection);
    if (!inspected) return inspected.error();
    const MediaMetadata metadata = std::move(*inspected);
    // A first frame of no duration on a track without a nominal rate gives no rate that the
    // "start" line and the manifest could carry: refused before anything is created.
    if (!std::isfinite(metadata.frameRate)) return CutoutError::failed(kUndeterminedFrameRate);

    const fs::path outputDirectory = outputFolder(request.outputDirectory);
    const fs::path parent = outputDirectory.parent_path();
    if (auto created = createParent(parent); !created) return created.error();
    const std::string refusal = kRefusingExistingOutput + outputDirectory.string();
    if (entryExists(outputDirectory)) return CutoutError::failed(refusal);
    // The staging folder's name is shortened to fit: a name too long would fail only at the move.
    if (auto fits = foundation::checkNameFits(outputDirectory, "output directory"); !fits)
        return CutoutError::failed(fits.error().message);
    const std::string stem = request.input.stem().string();
    const fs::path movieName = stem + ".cutout.mov", manifestName = stem + ".bgremove.json";
    const fs::path finalMovie = outputDirectory / movieName;
    const fs::path finalManifest = outputDirectory / manifestName;
    // Named as they will be in OUTPUT_DIR: the staging folder they are made in means nothing to the
    // caller.
    for (const fs::path& file : {finalMovie, finalManifest}) {
        if (auto fits = foundation::checkNameFits(file, "output file"); !fits)
            return CutoutError::failed(fits.error().message);
    }

    auto created = foundation::StagingFolder::create(outputDirectory);
    if (!created) return CutoutError::failed(created.error().message);
    const std::unique_ptr<foundation::StagingFolder> staging = std::move(created).value();
    // Reached through the staging folder's descriptor, never its name: whatever another process puts
    // at that name (a link to another folder) is never written into.
    const fs::path stagedMovie = staging->inside() / movieName;

    ProgressEmitter emitter(clock, hooks_.output);
    if (auto line = emitter.emit({.type = "start",
                                  .model = request.model,
                                  .frames = metadata.frameCount,
                                  .fps = metadata.frameRate,
                                  .width = metadata.width,
                                  .height = metadata.height});
        !line)
        return line.error();
    if (auto line = emitter.emit({.type = "model", .model = request.model, .phase = "prepare"}); !line)
        return line.error();

    CutoutRequest render{.input = request.input,
                         .output = stagedMovie,
                         .frameLimit = std::nullopt,
                         .choke = request.choke,
                         .fromSeconds = metadata.fromSeconds,
                         .toSeconds = metadata.toSeconds,
                         .corrections = request.corrections,
                         .model = request.model,
                         .modelDirectory = request.modelDirectory,
                         .fromTime = metadata.from,
                         .toTime = metadata.to,
                         .outputNamedAs = finalMovie};
    const RenderProgress progress = [&emitter](int64_t written, int64_t requested) {
        return emitter.frame(written, requested);
    };
    auto rendered = hooks_.render ? hooks_.render(render, progress)
                                  : CutoutPipeline(maskerFactory_).render(render, progress);
    if (!rendered) return rendered.error();
    const CutoutReport& report = *rendered;

    auto sha256 = sourceSHA256(request.input);
    if (!sha256) return sha256.error();
    auto bytes = sourceByteCount(request.input);
    if (!bytes) return bytes.error();
    auto model = cutoutManifestModel(request.model);
    if (!model) return model.error();

    BakeManifest manifest;
    const double duration = movieEnd(report.validation);
    std::error_code ignored;
    const fs::path absoluteInput = fs::absolute(request.input, ignored);
    manifest.source = {
        .path = (absoluteInput.empty() ? request.input : absoluteInput).lexically_normal().string(),
        .sha256 = std::move(*sha256),
        .bytes = *bytes,
        .frames = report.frames,
        .fps = metadata.frameRate,
        .width = report.width,
        .height = report.height,
        .durationSeconds = duration,
        .fromSeconds = metadata.fromSeconds,
        .toSeconds = metadata.toSeconds};
    manifest.output.path = finalMovie.string();
    manifest.output.width = report.width;
    manifest.output.height = report.height;
    manifest.output.frames = report.frames;
    manifest.output.fps = metadata.frameRate;
    manifest.output.durationSeconds = duration;
    manifest.model = std::move(*model);
    manifest.settings.choke = request.choke;
    manifest.createdAt = iso8601Seconds(clock.now());
    auto text = manifestText(manifest);
    if (!text) return text.error();
    if (auto written = staging->writeFile(manifestName, *text); !written)
        return CutoutError::from(written.error());

    // renameat2 refuses a target that has appeared meanwhile, even an empty folder that rename(2)
    // would silently replace (a file system without it is looked at again just before the rename);
    // the folder that takes the name is checked to be the one filled.
    if (auto moved = staging->commit(); !moved) {
        if (entryExists(outputDirectory)) return CutoutError::failed(refusal);
        return CutoutError::from(moved.error());
    }

    if (auto line = emitter.emit({.type = "done",
                                  .manifest = finalManifest.string(),
                                  .output = finalMovie.string(),
                                  .seconds = emitter.elapsed()});
        !line)
        return line.error();
    return {};
}

}  // namespace kiv::cutout
