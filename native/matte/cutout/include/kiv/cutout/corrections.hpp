#pragma once
// The user's painted corrections: brush strokes that restore or erase the matte, some following a
// tracked motion. The host sends all strokes of a job as one base64url-encoded JSON array.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

using video_core::CutoutError;
using video_core::CutoutResult;

enum class CorrectionMode : uint8_t { restore, erase };

// One brush centre, in fractions of the stored frame (0 at the left and top edges, 1 at the right
// and bottom edges); no display rotation applies.
struct CorrectionPoint {
    float x = 0;
    float y = 0;
    bool operator==(const CorrectionPoint&) const = default;
};

// One sample of a tracked motion: displacement in frame fractions (positive y moves down) and the
// scale of the point layout about its centroid.
struct CorrectionKeyframe {
    double seconds = 0;
    float offsetX = 0;
    float offsetY = 0;
    float scale = 1;
    float confidence = 0;  // kept, not used by the motion
    bool operator==(const CorrectionKeyframe&) const = default;
};

struct CorrectionTrack {
    double anchorSeconds = 0;                   // when the stroke was painted; kept, not used by the motion
    std::vector<CorrectionKeyframe> keyframes;  // seconds never decreasing
    bool operator==(const CorrectionTrack&) const = default;
};

struct CorrectionMotion {
    float offsetX = 0;
    float offsetY = 0;
    float scale = 1;
    bool operator==(const CorrectionMotion&) const = default;
};

struct CorrectionStroke {
    CorrectionMode mode = CorrectionMode::restore;
    float radius = 0;    // fraction of the smaller frame side
    float softness = 0;  // fraction of the radius over which the brush fades out
    std::vector<CorrectionPoint> points;
    std::optional<CorrectionTrack> track;

    // The stroke's displacement and scale at a frame time: the first keyframe before the track
    // starts, the last after it ends, linear in between.
    CorrectionMotion motion(double seconds) const;

    bool operator==(const CorrectionStroke&) const = default;
};

// The strokes of a "--corrections" payload: base64url (or standard base64, padded or not) of a JSON
// array of strokes, read and then checked against the brush and track limits.
CutoutResult<std::vector<CorrectionStroke>> decodeCorrections(std::string_view payload);

// The largest corrections file read: room for some fifty strokes at their point limit, while a
// runaway file cannot exhaust the memory.
inline constexpr size_t kMaxCorrectionsFileBytes = 16 * 1024 * 1024;

// The value of "--corrections": the payload itself, or "@" and the path of a file that holds it.
// The file form exists because one argument is capped in size when a program is started, and a few
// thousand points exceed that cap. The file must be a regular file of at most
// kMaxCorrectionsFileBytes.
CutoutResult<std::vector<CorrectionStroke>> correctionsFromArgument(std::string_view value);

// The JSON form of the payload's records, with the payload's keys; "track" only when present.
foundation::JsonValue toJson(const CorrectionStroke& stroke);
foundation::JsonValue toJson(const std::vector<CorrectionStroke>& strokes);
// The strokes of a parsed payload, read but not checked against the limits. A document that is not
// an array of strokes fails with a sentence naming the key and its place.
CutoutResult<std::vector<CorrectionStroke>> correctionStrokesFromJson(const nlohmann::json& document);

}  // namespace kiv::cutout
