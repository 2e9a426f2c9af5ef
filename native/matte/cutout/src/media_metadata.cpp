/*
 * Works out which frames of a movie a job covers, the figures that describe them and how many
 * seconds the masking may take. A requested range is clipped to the timed samples and widened to
 * whole ones, and the metadata is read off the result. The time estimate opens the movie again,
 * decodes a few frames, times the masker on them and scales up to the frame count. A report then
 * carries both outcomes and can be written as JSON.
 */
#include "kiv/cutout/media_metadata.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {

using foundation::JsonValue;
using foundation::MediaTime;
using video_core::CutoutError;
using video_core::CutoutResult;

namespace {

// Samples the estimate decodes at most while collecting its frames.
constexpr int64_t kEstimateSampleBudget = 64;
// Three frames give one cold timing and two more to average into a steady rate.
constexpr size_t kEstimateFrames = 3;
// Scales the per-frame work only; start-up and the first mask are added without it.
constexpr double kEstimateMargin = 1.25;
// The first value past int64_t. It is exact as a double, whereas the largest int64_t is not.
constexpr double kTwoTo63 = 9223372036854775808.0;

MediaTime endOf(const TimedSample& sample) {
    return sample.time + sample.duration;
}

// Stops the reading of a source on every way out.
struct CancelReading {
    // A reference, so the source must outlive this guard; declaring the guard after the source
    // ensures that, as locals are destroyed in reverse order.
    const video_core::VideoSource& source;
    ~CancelReading() { source.reader().cancel(); }
};

}  // namespace

// Expects samples in presentation order, since the first and last stand for the bounds of the
// whole timeline.
CutoutResult<TimelineRange> intersectTimeline(const std::vector<TimedSample>& timeline,
                                              std::optional<double> requestedFrom,
                                              std::optional<double> requestedTo, bool endsAtDamage) {
    if (timeline.empty()) return CutoutError::failed(kNoTimedFrames);
    const double start = timeline.front().time.seconds();
    const double end = endOf(timeline.back()).seconds();
    // On a damaged source only an explicit end within the readable part is accepted. With samples
    // readable up to 8 s, a request ending at 5 passes, while one ending at 9, or with no end,
    // gets the damage error.
    if (endsAtDamage && !(requestedTo && *requestedTo <= end))
        return damagedTimingError(endOf(timeline.back()));
    const double from = std::max(start, requestedFrom.value_or(start));
    const double to = std::min(end, requestedTo.value_or(end));
    // A request outside the timeline turns the bounds around: for 0 to 10 s, asking for 12 to 15
    // gives from 12 and to 10.
    if (!(from < to)) return CutoutError::failed(kRangeOutsideTimeline);

    TimelineRange range;
    for (const TimedSample& sample : timeline) {
        // Keeps each sample that overlaps the range, not just those inside it. With 0.04 s
        // samples, asking for 0.05 to 0.10 keeps those at 0.04 and 0.08, so the range becomes 0.04
        // to 0.12. A sample that merely touches a bound is left out.
        if (endOf(sample).seconds() > from && sample.time.seconds() < to) range.timeline.push_back(sample);
    }
    // A gap can leave nothing even when the bounds are valid: samples covering 0 to 1 and 5 to 6
    // hold no frame for 2 to 4.
    if (range.timeline.empty()) return CutoutError::failed(kRangeWithoutFrames);
    range.from = range.timeline.front().time;
    range.to = endOf(range.timeline.back());
    range.fromSeconds = range.from.seconds();
    range.toSeconds = range.to.seconds();
    return range;
}

CutoutResult<MediaMetadata> MediaMetadata::make(int64_t width, int64_t height,
                                                const foundation::AffineTransform& transform,
                                                float nominalFrameRate,
                                                const std::vector<TimedSample>& timeline,
                                                std::optional<double> requestedFrom,
                                                std::optional<double> requestedTo, bool endsAtDamage) {
    auto range = intersectTimeline(timeline, requestedFrom, requestedTo, endsAtDamage);
    if (!range) return range.error();
    MediaMetadata metadata;
    metadata.width = width;
    metadata.height = height;
    metadata.transform = transform;
    // Without a nominal rate, the first kept frame's duration stands in: 0.04 s gives 25 frames
    // per second.
    metadata.frameRate =
        nominalFrameRate > 0 ? double(nominalFrameRate) : 1.0 / range->timeline.front().duration.seconds();
    metadata.frameCount = int64_t(range->timeline.size());
    metadata.fromSeconds = range->fromSeconds;
    metadata.toSeconds = range->toSeconds;
    metadata.durationSeconds = range->toSeconds - range->fromSeconds;
    metadata.from = range->from;
    metadata.to = range->to;
    return metadata;
}

CutoutResult<MediaMetadata> MediaMetadata::inspect(const EstimateRequest& request) {
    auto source = video_core::VideoSource::open(request.input);
    if (!source) return source.error();
    auto timeline = sourceTimeline(*source);
    if (!timeline) return timeline.error();
    const media::Track& track = source->track();
    // The track's rate is kept as a 32-bit float, as the movie's own metadata would give it.
    const auto nominal = float(track.nominalFrameRate());
    return make(source->width(), source->height(), track.preferredTransform(), nominal, timeline->samples,
                request.fromSeconds, request.toSeconds, timeline->endsAtDamage);
}

// The first masker timing counts as warm-up and the rest are averaged. For 101 frames, 0.01 s
// decoding, timings of 2, 0.1 and 0.3 and 1 s start-up, steady is 0.2 and warm-up 3, so 0.21 x 100
// x 1.25 + 3 = 29.25, reported as 30.
CutoutResult<int64_t> ModelEstimate::fromTimings(int64_t frameCount, double decodePerSample,
                                                 const std::vector<double>& maskerSeconds,
                                                 double startupSeconds) {
    const double first = maskerSeconds.empty() ? 0 : maskerSeconds.front();
    double steady = first;
    if (maskerSeconds.size() >= 2) {
        double sum = 0;
        for (size_t i = 1; i < maskerSeconds.size(); ++i) sum += maskerSeconds[i];
        steady = sum / double(maskerSeconds.size() - 1);
    }
    const double warmUp = startupSeconds + first;
    // One frame is taken off because its mask is already in the warm-up; the clamp keeps a count
    // of zero from going negative.
    const double estimate =
        (decodePerSample + steady) * double(std::max<int64_t>(frameCount - 1, 0)) * kEstimateMargin + warmUp;
    // Must come before the cast, as converting a double beyond int64_t is undefined behaviour.
    if (!std::isfinite(estimate) || estimate >= kTwoTo63) return CutoutError::failed(kEstimateOutOfRange);
    return std::max<int64_t>(1, int64_t(std::ceil(estimate)));
}

MaskerResult<int64_t> ModelEstimate::seconds(const std::filesystem::path& input, int64_t frameCount,
                                             FrameMasker& masker, double startupSeconds,
                                             const foundation::Clock& clock) {
    auto source = video_core::VideoSource::open(input);
    if (!source) return source.error();
    CancelReading cancelReading{*source};
    auto decoder =
        video_core::HardwareVideoDecoder::create(source->format(), video_core::DecodedPixelFormat::sourceHDR);
    if (!decoder) return decoder.error();

    const double t0 = clock.now();
    int64_t samples = 0;
    std::vector<video_core::DecodedFrame> frames;
    auto collect = [&frames](std::vector<video_core::DecodedFrame>&& decoded) {
        for (auto& frame : decoded) frames.push_back(std::move(frame));
    };
    // Counts frames, not samples, because a decoder may hold frames back and return none or
    // several for one sample.
    while (frames.size() < kEstimateFrames) {
        auto next = source->nextSample();
        if (!next) return next.error();
        if (!next->has_value()) {
            // At the end of the movie, frames the decoder still holds come out only through
            // finish(), so a very short clip can still be measured.
            auto flushed = (*decoder)->finish();
            if (!flushed) return flushed.error();
            collect(std::move(*flushed));
            break;
        }
        auto decoded = (*decoder)->decode(**next, true, true);
        if (!decoded) return decoded.error();
        collect(std::move(*decoded));
        if (samples == kEstimateSampleBudget) return CutoutError::failed(kEstimateWithoutDecodedFrames);
        ++samples;
    }
    if (frames.empty()) return CutoutError::failed(kEstimateWithoutFrames);
    const double t1 = clock.now();
    // Puts the frames in presentation order so that the masker is timed on the earliest ones
    // collected. It runs after t1 is taken, which keeps sorting out of the decoding time.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const auto& a, const auto& b) { return a.presentationTime < b.presentationTime; });

    std::vector<double> maskerSeconds;
    // One decode or flush can add several frames at once, so more than three may be waiting; the
    // extra ones are not timed.
    for (size_t i = 0; i < std::min(kEstimateFrames, frames.size()); ++i) {
        const double before = clock.now();
        auto mask = masker.mask(frames[i].buffer);
        if (!mask) return mask.error();
        maskerSeconds.push_back(clock.now() - before);
    }
    // Divided by samples read, not frames returned: 8 samples in 0.4 s cost 0.05 s each, with
    // reading and any final flush included.
    const double decodePerSample = (t1 - t0) / double(std::max<int64_t>(samples, 1));
    auto estimate = fromTimings(frameCount, decodePerSample, maskerSeconds, startupSeconds);
    if (!estimate) return estimate.error();
    return *estimate;
}

std::string estimateLabel(const std::string& model) {
    return model == "vision" || model == "auto" ? "macOS Subject Lifting" : model;
}

// Members initialise in declaration order, and label and alternatives read the member model, not
// the parameter already moved from. The class must therefore declare model before label, and both
// before alternatives.
EstimateReport::EstimateReport(const MediaMetadata& metadata, std::string chosenModel, int64_t estimate)
    : model(std::move(chosenModel)),
      label(estimateLabel(model)),
      frames(metadata.frameCount),
      durationSeconds(metadata.durationSeconds),
      width(metadata.width),
      height(metadata.height),
      estimateSeconds(estimate),
      alternatives{{model, label, estimate}} {}

JsonValue toJson(const EstimateReport& report) {
    JsonValue alternatives = JsonValue::array();
    for (const auto& alternative : report.alternatives) {
        alternatives.push(JsonValue::object()
                              .set("model", alternative.model)
                              .set("label", alternative.label)
                              .set("estimateSeconds", alternative.estimateSeconds));
    }
    return JsonValue::object()
        .set("model", report.model)
        .set("label", report.label)
        .set("frames", report.frames)
        .set("durationSeconds", report.durationSeconds)
        .set("width", report.width)
        .set("height", report.height)
        .set("estimateSeconds", report.estimateSeconds)
        .set("alternatives", std::move(alternatives));
}

}  // namespace kiv::cutout
