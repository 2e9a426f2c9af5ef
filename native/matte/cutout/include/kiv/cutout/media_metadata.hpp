#pragma once
// The facts of a source and of a requested range, read from the compressed samples without
// decoding, and the processing-time estimate of the "estimate" command.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/cutout/cutout_action.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/cutout/presentation_timeline.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/media_time.hpp"

namespace kiv::cutout {

inline constexpr const char* kNoTimedFrames = "The input contains no timed video frames.";
inline constexpr const char* kRangeWithoutFrames = "The requested cut-out range contains no video frames.";
inline constexpr const char* kEstimateWithoutDecodedFrames =
    "The decoder did not provide frames for the processing estimate.";
inline constexpr const char* kEstimateWithoutFrames = "The video has no frames for a processing estimate.";
inline constexpr const char* kEstimateOutOfRange =
    "The processing-time estimate is outside the supported range.";

// The frames of a requested range, snapped outward to whole frames.
struct TimelineRange {
    std::vector<TimedSample> timeline;  // every frame that overlaps the range, however little
    double fromSeconds = 0;             // the first kept frame's time
    double toSeconds = 0;               // the last kept frame's end
    // The same bounds exactly, so a render can select precisely these frames again.
    foundation::MediaTime from;
    foundation::MediaTime to;
};

// `timeline` is sorted by time; the requested bounds default to the timeline's own. Compared in
// seconds: a frame is kept when it ends after the start and begins before the end. A timeline that
// `endsAtDamage` refuses a range that does not end by its end (damagedTimingError).
video_core::CutoutResult<TimelineRange> intersectTimeline(const std::vector<TimedSample>& timeline,
                                                          std::optional<double> requestedFrom,
                                                          std::optional<double> requestedTo,
                                                          bool endsAtDamage = false);

struct MediaMetadata {
    int64_t width = 0;  // coded size
    int64_t height = 0;
    foundation::AffineTransform transform;
    // The track's nominal rate (a 32-bit float, widened) when above 0, else 1 / the duration of the
    // range's first frame, which is infinite for a frame of no duration.
    double frameRate = 0;
    int64_t frameCount = 0;
    double fromSeconds = 0;
    double toSeconds = 0;
    double durationSeconds = 0;
    foundation::MediaTime from;  // the snapped range exactly
    foundation::MediaTime to;

    // Walks the source's compressed samples once; never decodes.
    static video_core::CutoutResult<MediaMetadata> inspect(const EstimateRequest& request);
    // The same from what the source told.
    static video_core::CutoutResult<MediaMetadata> make(
        int64_t width, int64_t height, const foundation::AffineTransform& transform, float nominalFrameRate,
        const std::vector<TimedSample>& timeline, std::optional<double> requestedFrom,
        std::optional<double> requestedTo, bool endsAtDamage = false);
};

struct ModelEstimate {
    // Whole seconds (at least 1) a bake of `frameCount` frames of `input` takes with `masker`,
    // which took `startupSeconds` to make: decodes until three frames exist (at most 64 samples) and
    // times the masker on them with `clock`.
    static MaskerResult<int64_t> seconds(const std::filesystem::path& input, int64_t frameCount,
                                         FrameMasker& masker, double startupSeconds,
                                         const foundation::Clock& clock = foundation::WallClock::shared());
    // The arithmetic: warm-up is the masker's making and its first call; each further frame costs a
    // decoded sample and a steady masker call, plus a quarter.
    static video_core::CutoutResult<int64_t> fromTimings(int64_t frameCount, double decodePerSample,
                                                         const std::vector<double>& maskerSeconds,
                                                         double startupSeconds);
};

struct EstimateReport {
    struct Alternative {
        std::string model;
        std::string label;
        int64_t estimateSeconds = 0;
        bool operator==(const Alternative&) const = default;
    };
    std::string model;
    std::string label;
    int64_t frames = 0;
    double durationSeconds = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t estimateSeconds = 0;
    std::vector<Alternative> alternatives;  // one: the chosen model again

    EstimateReport(const MediaMetadata& metadata, std::string model, int64_t estimateSeconds);
    bool operator==(const EstimateReport&) const = default;
};

// The display name of a model id: the platform segmenter's for "vision" and "auto" (in both
// programs), the id itself otherwise.
std::string estimateLabel(const std::string& model);

foundation::JsonValue toJson(const EstimateReport& report);

}  // namespace kiv::cutout
