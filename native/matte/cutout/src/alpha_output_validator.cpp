/*
 * Checks a finished alpha movie by reading it twice. The first pass only collects the time and
 * duration of each sample, which gives the sorted timeline and the expected frame count. The
 * second pass decodes the movie from its first sample to its last and counts see-through and
 * visible pixels in up to three frames: the first, middle and last by presentation time. The
 * report is returned only if the format declares alpha, the number of decoded frames equals the
 * number of samples and each chosen time was measured; otherwise the caller gets an error.
 */
#include "kiv/cutout/alpha_output_validator.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {

using compute::BGRA8;
using compute::PlaneView;
using foundation::MediaTime;
using video_core::CutoutError;
using video_core::DecodedFrame;

namespace {

constexpr const char* kAlphaModeKey = "works.kiv.video.alpha-mode";
// Used both to register the kernel and to look it up again, so the two calls cannot drift apart.
constexpr const char* kKernelName = "alphaStats";

struct AlphaStatsArguments {
    PlaneView<BGRA8> frame;
    std::shared_ptr<std::atomic<uint32_t>[]> counters;  // non-opaque, non-transparent
};

// alpha < 0.999 is a byte below 255; alpha > 0.001 a byte above 0.
void alphaStats(const AlphaStatsArguments& arguments, int32_t firstRow, int32_t endRow) {
    // Counted locally for this range of rows and added to the shared counters once at the end, so
    // ranges running at the same time do not contend for every pixel.
    uint32_t nonOpaque = 0;
    uint32_t nonTransparent = 0;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const BGRA8* row = arguments.frame.row(y);
        for (int32_t x = 0; x < arguments.frame.width(); ++x) {
            // Each comparison adds 0 or 1. Alpha 0 counts only as non-opaque, 255 only as
            // non-transparent, and 128 as both, so a fully opaque frame of 100 pixels gives 0 and
            // 100.
            nonOpaque += row[x].a < 255;
            nonTransparent += row[x].a > 0;
        }
    }
    // Relaxed order is enough: only the sums matter, and measure() reads them after the command
    // has completed.
    arguments.counters[0].fetch_add(nonOpaque, std::memory_order_relaxed);
    arguments.counters[1].fetch_add(nonTransparent, std::memory_order_relaxed);
}

// The counter: the device's queue, the "alphaStats" kernel and a texture cache.
class AlphaStats {
  public:
    static CutoutResult<AlphaStats> create(const std::shared_ptr<compute::ComputeDevice>& device) {
        std::optional<compute::CommandQueue> queue;
        if (device) queue = device->makeCommandQueue();
        // A null device leaves the queue empty and so ends in the same error as a queue that could
        // not be made.
        if (!queue) return CutoutError::failed("Alpha statistics queue failed.");
        device->registerKernel(compute::Kernel::make<AlphaStatsArguments>(kKernelName, alphaStats));
        auto kernel = device->kernel(kKernelName);
        if (!kernel) return CutoutError::failed("Alpha statistics kernel failed.");
        auto cache = device->makeTextureCache();
        if (!cache)
            return CutoutError::failed("Alpha texture cache failed: " + std::to_string(cache.error()) + ".");
        return AlphaStats(std::move(*queue), std::move(*kernel), std::move(*cache));
    }

    CutoutResult<std::pair<uint32_t, uint32_t>> measure(const media::PixelBuffer& frame) {
        auto view = cache_.map<BGRA8>(frame);
        if (!view) return resourcesFailed(view.error());
        // Each call gets its own pair of counters, started at zero by the braces, so nothing
        // carries over from the previous frame.
        AlphaStatsArguments arguments{
            *view, std::shared_ptr<std::atomic<uint32_t>[]>(new std::atomic<uint32_t>[2] {})};
        auto command = queue_.makeCommandBuffer();
        if (!command || !command->encode(kernel_, arguments, view->height(), int64_t(view->width()) * 2))
            return resourcesFailed(0);
        if (!command->commitAndWait().completed)
            return CutoutError::failed("Alpha statistics command failed.");
        return std::pair<uint32_t, uint32_t>{arguments.counters[0].load(), arguments.counters[1].load()};
    }

  private:
    AlphaStats(compute::CommandQueue queue, compute::Kernel kernel, compute::TextureCache cache)
        : queue_(std::move(queue)), kernel_(std::move(kernel)), cache_(std::move(cache)) {}
    static CutoutError resourcesFailed(int32_t status) {
        return CutoutError::failed("Alpha statistics resources failed: " + std::to_string(status) + ".");
    }

    compute::CommandQueue queue_;
    compute::Kernel kernel_;
    compute::TextureCache cache_;
};

// Each time whose value differs from all kept before, in the given order.
std::vector<MediaTime> uniqueTimes(const std::vector<MediaTime>& times) {
    std::vector<MediaTime> kept;
    for (const MediaTime& time : times) {
        // Compares against every time kept so far, which is cheap for the three times passed here.
        if (std::none_of(kept.begin(), kept.end(), [&](const MediaTime& k) { return k == time; }))
            kept.push_back(time);
    }
    return kept;
}

}  // namespace

CutoutResult<ValidatedAlphaOutput> validateAlphaOutput(const std::filesystem::path& url,
                                                       const std::shared_ptr<compute::ComputeDevice>& device,
                                                       const AlphaValidationTestHooks& hooks) {
    ValidatedAlphaOutput result;
    {
        auto source = video_core::VideoSource::open(url);
        if (!source) return source.error();
        for (;;) {
            auto sample = source->nextSample();
            if (!sample) return sample.error();
            // An empty sample without an error marks the end of the movie.
            if (!*sample) break;
            result.timeline.push_back(TimedSample{(*sample)->presentationTime, (*sample)->duration});
        }
    }
    if (hooks.readTimes) hooks.readTimes(result.timeline);
    // Samples need not be stored in the order they are shown, so the timeline is sorted before its
    // first, middle and last entries are picked. Equal times keep the order they were read in.
    std::stable_sort(result.timeline.begin(), result.timeline.end(),
                     [](const TimedSample& a, const TimedSample& b) { return a.time < b.time; });
    // Must come before the indexing below: with no entries, n - 1 would wrap round.
    if (result.timeline.empty()) return CutoutError::failed("The alpha output has no timed samples.");

    // Opened afresh, because the first pass has read its source to the end.
    auto source = video_core::VideoSource::open(url);
    if (!source) return source.error();
    auto first = source->nextSample();
    if (!first) return first.error();
    if (!*first || !(*first)->format)
        return CutoutError::failed("The alpha output has no compressed samples.");
    const std::shared_ptr<const media::FormatDescription> format = (*first)->format;

    OutputValidation& report = result.report;
    report.codec = foundation::fourCharCodeText(format->codec);
    // A video sample description of depth 32 declares an alpha channel.
    report.containsAlpha = format->extensions.depth == 32;
    // A missing key is recorded as "missing" and does not fail the check; the caller sees it in
    // the report.
    report.alphaMode = source->movie().metadataValue(kAlphaModeKey).value_or("missing");
    if (!report.containsAlpha)
        return CutoutError::failed("The muxa format does not declare an alpha channel.");

    auto decoder =
        video_core::HardwareVideoDecoder::create(format, video_core::DecodedPixelFormat::alphaBGRA);
    if (!decoder) return decoder.error();
    report.decoderSessionUsingHardware = (*decoder)->usingHardware();

    // With 5 samples the entries are 0, 2 and 4; with 2 they are 0, 1 and 1, which leaves two
    // times; with 1 there is a single time.
    const size_t n = result.timeline.size();
    const std::vector<MediaTime> requested =
        uniqueTimes({result.timeline[0].time, result.timeline[n / 2].time, result.timeline[n - 1].time});
    auto stats = AlphaStats::create(device);
    if (!stats) return stats.error();

    // Counts all decoded frames, measured or not, for the comparison with the timeline below.
    int64_t decoded = 0;
    auto take = [&](std::vector<DecodedFrame> frames) -> CutoutResult<void> {
        if (hooks.decodedFrames) hooks.decodedFrames(frames);
        for (const DecodedFrame& frame : frames) {
            ++decoded;
            for (const MediaTime& time : requested) {
                // Times must match exactly. Two frames sharing a requested time would both be
                // measured, and the size check below would then fail.
                if (!(frame.presentationTime == time)) continue;
                auto counts = stats->measure(frame.buffer);
                if (!counts) return counts.error();
                report.sampledAlphaFrames.push_back(
                    AlphaFrameValidation{frame.presentationTime.seconds(), counts->first, counts->second});
                break;
            }
        }
        return {};
    };
    // The sample read for its format is decoded first; starting with nextSample() would lose it
    // and leave the count one short.
    std::optional<media::CompressedSample> sample = std::move(**first);
    while (sample) {
        auto frames = (*decoder)->decode(*sample, true, true);
        if (!frames) return frames.error();
        if (auto taken = take(std::move(*frames)); !taken) return taken.error();
        auto next = source->nextSample();
        if (!next) return next.error();
        sample = std::move(*next);
    }
    // Frames the decoder still holds come out only here, so this must precede both count checks.
    auto flushed = (*decoder)->finish();
    if (!flushed) return flushed.error();
    if (auto taken = take(std::move(*flushed)); !taken) return taken.error();

    // Frames are measured in the order the decoder returns them; the report lists them by time.
    std::stable_sort(report.sampledAlphaFrames.begin(), report.sampledAlphaFrames.end(),
                     [](const AlphaFrameValidation& a, const AlphaFrameValidation& b) {
                         return a.presentationSeconds < b.presentationSeconds;
                     });
    if (decoded != int64_t(n)) {
        return CutoutError::failed("Hardware decoded " + std::to_string(decoded) + " of " +
                                   std::to_string(n) + " alpha frames.");
    }
    if (report.sampledAlphaFrames.size() != requested.size())
        return CutoutError::failed("The requested alpha verification frames were not decoded.");

    // Both lists follow the sorted timeline, entry for entry. movieEnd in bake_command.cpp relies
    // on this when it adds the last start and the last duration.
    for (const TimedSample& entry : result.timeline) {
        report.presentationSeconds.push_back(entry.time.seconds());
        report.durationSeconds.push_back(entry.duration.seconds());
    }
    report.decodedFrameCount = decoded;
    result.width = source->width();
    result.height = source->height();
    return result;
}

}  // namespace kiv::cutout
