// Whole cut-out renders of a 1920 x 1080 H.264 clip with B-frames: 300 frames with the
// deterministic segmenter and, where the segmentation model is installed, 30 frames with it. Each
// prints frames per second and the stage times per frame. In the same run, the anchor: the ffmpeg
// program transcoding the same 300 frames to ProRes 4444 with alpha. Each segmenter's render is
// followed by the "estimate" command's figure for a bake of the same frames, beside that bake's time.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kiv/cutout/bake_command.hpp"
#include "kiv/cutout/cutout_pipeline.hpp"
#include "kiv/cutout/media_metadata.hpp"

namespace {
namespace fs = std::filesystem;
using kiv::bench::Clock;
using kiv::bench::loadAverage;
using kiv::bench::secondsSince;
using namespace kiv::cutout;

// At 30 frames per second these are 10 s and 1 s of the clip. The clip's length, the anchor's rate
// and the span of the model's bake are worked out from them.
constexpr int kFrames = 300;
constexpr int kModelFrames = 30;

// A light box moving over a plain dark background, so that every segmenter finds a subject.
bool makeClip(const fs::path& clip) {
    const std::string seconds = std::to_string(kFrames / 30.0);
    // The box starts at x = 240 and moves 48 pixels a second, so after 10 s it is at 720 and its
    // right edge at 1560. It stays wholly inside the picture for the whole clip.
    return kiv::bench::runOrReport({"ffmpeg",
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-nostdin",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    "color=c=0x203858:s=1920x1080:r=30:d=" + seconds +
                                        "[bg];color=c=0xE8C040:s=840x600:r=30:d=" + seconds +
                                        "[fg];[bg][fg]overlay=x='W/8+t*W/40':y=H/5[out0]",
                                    "-frames:v",
                                    std::to_string(kFrames),
                                    "-c:v",
                                    "libx264",
                                    "-preset",
                                    "veryfast",
                                    "-bf",
                                    "2",
                                    "-g",
                                    "30",
                                    "-pix_fmt",
                                    "yuv420p",
                                    clip.string()});
}

// Puts a chosen segmenter behind the factory interface that both the pipeline and the bake command
// take. It holds the provider in a VisionFrameMaskerFactory and passes each make() on to it, so
// the two segmenters run through the same masker code.
struct Factory final : FrameMaskerFactory {
    explicit Factory(SegmenterProvider provider) : vision(std::move(provider)) {}
    MaskerResult<std::shared_ptr<FrameMasker>> make(const FrameMaskerFactoryContext& context) override {
        return vision.make(context);
    }
    VisionFrameMaskerFactory vision;
};

// Renders and prints the figures; the frames per second, or 0 on failure.
double render(const char* name, SegmenterProvider provider, const fs::path& clip, const fs::path& output,
              std::optional<int64_t> frameLimit) {
    CutoutRequest request;
    request.input = clip;
    request.output = output;
    request.model = "vision";
    request.frameLimit = frameLimit;
    CutoutPipeline pipeline(std::make_shared<Factory>(std::move(provider)));
    // The pipeline object is built before the clock starts, so the time is that of render() alone.
    // The report's own elapsed time is printed beside it for comparison.
    const auto start = Clock::now();
    auto report = pipeline.render(request);
    const double seconds = secondsSince(start);
    if (!report) {
        std::fprintf(stderr, "%s: %s\n", name, describe(report.error()).c_str());
        return 0;
    }
    const double n = double(report->frames);
    const StageTimings& t = report->timings;
    // The shares below are taken from this sum of the six stages and not from the wall time, so
    // they add up to 100%. With 60 ms in the masker and 20 ms elsewhere they are 75% and 25%.
    const double stages = t.decodeMilliseconds + t.maskerMilliseconds + t.colorMilliseconds +
                          t.correctionMilliseconds + t.metalMilliseconds + t.writerMilliseconds;
    std::printf("%s: %lld frames in %.2f s (%.2f frames per second; report elapsed %.2f s)\n", name,
                static_cast<long long>(report->frames), seconds, n / seconds, report->elapsedSeconds);
    // The timings are totals over the render, so each is divided by the frame count: 3000 ms over
    // 300 frames prints 10.00.
    std::printf(
        "  per frame (ms): decode %.2f  masker %.2f  colour %.2f  corrections %.2f  matte %.2f  writer "
        "%.2f\n",
        t.decodeMilliseconds / n, t.maskerMilliseconds / n, t.colorMilliseconds / n,
        t.correctionMilliseconds / n, t.metalMilliseconds / n, t.writerMilliseconds / n);
    std::printf("  share of the staged time: masker %.1f%%, all other stages %.1f%%\n",
                100 * t.maskerMilliseconds / stages, 100 * (stages - t.maskerMilliseconds) / stages);
    return n / seconds;
}

// Wraps the segmenter in the result type that a SegmenterProvider returns, so that it can be
// passed where systemSubjectSegmenter is.
CutoutResult<std::unique_ptr<kiv::ml::SubjectSegmenter>> deterministicSegmenter() {
    return kiv::ml::makeDeterministicSegmenter();
}

// What "estimate" answers for a bake of the clip up to `toSeconds` (the masker's making timed as the
// command times it), then the bake itself with its progress lines thrown away.
void estimateAgainstBake(const char* name, const SegmenterProvider& provider, const fs::path& clip,
                         const fs::path& output, std::optional<double> toSeconds) {
    // The same toSeconds goes into this inspection and into the bake below, so that the estimate
    // and the measured time stand for the same span of the clip.
    auto metadata = MediaMetadata::inspect({.input = clip, .toSeconds = toSeconds, .model = "vision"});
    if (!metadata) {
        std::fprintf(stderr, "estimate: %s\n", metadata.error().message().c_str());
        return;
    }
    // Declared outside the block because the factory and the masker end with it. The bake then
    // starts without them and makes its own masker from the provider.
    std::optional<int64_t> estimate;
    {
        Factory factory(provider);
        // The start-up time covers making both the context and the masker. It is handed to the
        // estimate, so work added between here and the reading of the clock would raise the
        // figure.
        const auto made = Clock::now();
        auto context = FrameMaskerFactoryContext::make("vision", metadata->width, metadata->height,
                                                       metadata->transform, std::nullopt, clip);
        if (!context) {
            std::fprintf(stderr, "estimate: %s\n", context.error().message().c_str());
            return;
        }
        auto masker = factory.make(*context);
        const double startup = secondsSince(made);
        if (!masker) {
            std::fprintf(stderr, "estimate: %s\n", describe(masker.error()).c_str());
            return;
        }
        auto seconds = ModelEstimate::seconds(clip, metadata->frameCount, **masker, startup);
        if (!seconds) {
            std::fprintf(stderr, "estimate: %s\n", describe(seconds.error()).c_str());
            return;
        }
        estimate = *seconds;
    }

    BakeHooks hooks;
    hooks.output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The hooks are moved into the command on the next line, so the descriptor is noted first for
    // closing it after the run.
    const int lines = hooks.output;
    BakeCommand bake(std::make_shared<Factory>(provider), std::move(hooks));
    const auto start = Clock::now();
    auto baked =
        bake.run({.input = clip, .outputDirectory = output, .toSeconds = toSeconds, .model = "vision"});
    // Read before the descriptor is closed and the result is checked, so that only the run itself
    // is measured.
    const double bakeSeconds = secondsSince(start);
    ::close(lines);
    if (!baked) {
        std::fprintf(stderr, "bake: %s\n", describe(baked.error()).c_str());
        return;
    }
    // A ratio above 1 means that the estimate was too long: 12 s against a bake of 10.00 s prints
    // 1.20.
    std::printf(
        "%s: estimate for a bake of %lld frames %lld s; the bake took %.2f s (estimate / bake %.2f)\n", name,
        static_cast<long long>(metadata->frameCount), static_cast<long long>(*estimate), bakeSeconds,
        double(*estimate) / bakeSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kiv-bench-cutout";
    // Whatever the folder holds is deleted here, and the folder itself goes at the end, so a path
    // given as the argument must not contain anything worth keeping.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path clip = folder / "clip.mov";
    std::printf("load before: %s\n", loadAverage().c_str());
    if (!makeClip(clip)) return 1;

    // This rate is kept for the ratio to the anchor and for the exit status. A failed render
    // leaves it at 0.
    const double ours = render(
        "deterministic segmenter",
        [] {
            return CutoutResult<std::unique_ptr<kiv::ml::SubjectSegmenter>>(
                kiv::ml::makeDeterministicSegmenter());
        },
        clip, folder / "deterministic.mov", std::nullopt);

    const auto start = Clock::now();
    // The anchor decodes the same clip and writes every frame with an alpha plane, which makes it
    // a measure of the machine's speed in this very run.
    const bool anchored = kiv::bench::runOrReport(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(), "-c:v",
         "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", (folder / "anchor.mov").string()});
    const double anchorSeconds = secondsSince(start);
    if (anchored) {
        const double anchor = kFrames / anchorSeconds;
        std::printf(
            "anchor (ffmpeg to ProRes 4444 with alpha): %d frames in %.2f s (%.2f frames per second)\n",
            kFrames, anchorSeconds, anchor);
        // Printed only when both sides succeeded. 20 frames per second against an anchor of 40
        // gives 0.50.
        if (ours > 0) std::printf("ratio: %.2f of the anchor's frame rate\n", ours / anchor);
    }

    estimateAgainstBake("deterministic segmenter", deterministicSegmenter, clip, folder / "baked",
                        std::nullopt);

    const fs::path model = subjectModelFolder();
    // The model file itself is looked for, since the folder may exist without it. Without the
    // model this part is skipped, and the exit status does not change.
    if (!model.empty() && fs::exists(model / kiv::ml::kModelFileName)) {
        ::unsetenv("KIV_TEST_SEGMENTER");
        // The returned rate is not used, so a failure with the model is printed but does not make
        // the benchmark fail.
        render("installed segmentation model", systemSubjectSegmenter, clip, folder / "model.mov",
               kModelFrames);
        // 30 frames at 30 frames per second end at 1.0 s, so the bake covers the same frames as
        // the render above.
        estimateAgainstBake("installed segmentation model", systemSubjectSegmenter, clip,
                            folder / "model-baked", kModelFrames / 30.0);
    } else {
        std::printf("installed segmentation model: not installed (scripts/install-subject-model), skipped\n");
    }
    std::printf("load after: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
    fs::remove_all(folder);
    // Success needs the deterministic render and the anchor. Errors from the estimates and the
    // bakes show up on standard error only.
    return ours > 0 && anchored ? 0 : 1;
}
