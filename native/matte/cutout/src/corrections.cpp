/*
 * Reads mask correction strokes from a command-line value, writes them back as JSON, and works out
 * where a tracked stroke has moved at a given time. `correctionsFromArgument` takes the payload
 * from the value itself or from a file and passes it to `decodeCorrections`, which undoes the
 * base64, parses the JSON, builds the strokes through `correctionStrokesFromJson` and then tests
 * their ranges. The JSON step checks structure, types and mode names, so a caller that uses it
 * directly gets strokes whose numbers have not been tested against the limits. Failures come back
 * as a `CutoutError` with a message for the user.
 */
#include "kiv/cutout/corrections.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kiv/foundation/base64.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/json_fields.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::cutout {

namespace {

using foundation::JsonFields;
using foundation::JsonPath;
using foundation::JsonReadError;
using foundation::JsonType;
using foundation::JsonValue;

// The point limit applies to one stroke and the keyframe limit to one track; neither bounds a
// whole document.
constexpr size_t kMaxPoints = 10000;
constexpr size_t kMaxKeyframes = 20000;

// These words must match the ones `readStroke` accepts, or strokes written by `toJson` could not
// be read again.
const char* modeName(CorrectionMode mode) {
    return mode == CorrectionMode::erase ? "erase" : "restore";
}

// The article is part of the text because `readError` puts it straight into a sentence, as in
// "need a number for".
std::string typeName(JsonType type) {
    switch (type) {
        case JsonType::integer:
            return "an integer";
        case JsonType::number:
            return "a number";
        case JsonType::string:
            return "a string";
        case JsonType::boolean:
            return "true or false";
        case JsonType::object:
            return "an object";
        case JsonType::array:
            return "an array";
    }
    return "a value";
}

// "the key "scale" at [0].track.keyframes[3]" or "the element at [0].points[2]".
std::string placeOf(const JsonPath& path) {
    // `path.back()` needs a path that is not empty; `readError` deals with the empty one before it
    // calls this. A string at the end is a key, named together with its parent, and otherwise the
    // last step is an array index.
    if (const auto* key = std::get_if<std::string>(&path.back())) {
        const JsonPath parent(path.begin(), path.end() - 1);
        return "the key \"" + *key + "\" at " + foundation::jsonPathText(parent);
    }
    return "the element at " + foundation::jsonPathText(path);
}

// Turns a reader error into one sentence. A missing radius in the first stroke reads: The
// corrections lack the key "radius" at [0].
CutoutError readError(const JsonReadError& error) {
    // An empty path stands for the document itself, which has no key or index to name.
    if (error.path.empty()) return CutoutError::failed("The corrections are not a JSON array of strokes.");
    const std::string place = placeOf(error.path);
    const std::string wanted = typeName(error.expected);
    switch (error.kind) {
        case JsonReadError::Kind::keyNotFound:
            return CutoutError::failed("The corrections lack " + place + ".");
        case JsonReadError::Kind::valueNotFound:
            return CutoutError::failed("The corrections have null for " + place + ", which needs " + wanted +
                                       ".");
        case JsonReadError::Kind::typeMismatch:
            return CutoutError::failed("The corrections need " + wanted + " for " + place + ".");
        case JsonReadError::Kind::dataCorrupted:
            return CutoutError::failed("The corrections have a number for " + place +
                                       " that does not fit its type.");
    }
    return CutoutError::failed("The corrections cannot be read.");
}

CorrectionPoint readPoint(JsonFields& f) {
    CorrectionPoint point;
    point.x = f.float32("x");
    point.y = f.float32("y");
    return point;
}

CorrectionKeyframe readKeyframe(JsonFields& f) {
    CorrectionKeyframe keyframe;
    keyframe.seconds = f.number("seconds");
    keyframe.offsetX = f.float32("offsetX");
    keyframe.offsetY = f.float32("offsetY");
    keyframe.scale = f.float32("scale");
    keyframe.confidence = f.float32("confidence");
    return keyframe;
}

CorrectionTrack readTrack(JsonFields& f) {
    CorrectionTrack track;
    track.anchorSeconds = f.number("anchorSeconds");
    track.keyframes = f.records("keyframes", readKeyframe);
    return track;
}

CutoutResult<CorrectionStroke> readStroke(const nlohmann::json& element, size_t index) {
    // Starting the path at the stroke's index lets messages say which stroke is wrong.
    JsonFields f(element, JsonPath{index});
    CorrectionStroke stroke;
    const std::string mode = f.string("mode");
    // A mode that could not be read is left to the check at the end; testing it here would report
    // a missing key as a wrong mode.
    if (f.ok()) {
        if (mode == "restore") {
            stroke.mode = CorrectionMode::restore;
        } else if (mode == "erase") {
            stroke.mode = CorrectionMode::erase;
        } else {
            return CutoutError::failed("The corrections have the mode \"" + mode + "\" at [" +
                                       std::to_string(index) + "]; it must be \"restore\" or \"erase\".");
        }
    }
    stroke.radius = f.float32("radius");
    stroke.softness = f.float32("softness");
    stroke.points = f.records("points", readPoint);
    stroke.track = f.optionalRecord("track", readTrack);
    // The reads above do not stop at a failure. `f` keeps the error, so the stroke may be returned
    // only after this test.
    if (!f.ok()) return readError(*f.error());
    return stroke;
}

// Every comparison is written so that NaN fails it.
bool paintedLimitsHold(const CorrectionStroke& stroke) {
    // The renderer takes the radius as a share of the frame's shorter side, so a disc of 0.5 spans
    // that side fully. Zero is refused.
    if (!(stroke.radius > 0 && stroke.radius <= 0.5f)) return false;
    if (!(stroke.softness >= 0 && stroke.softness <= 1)) return false;
    if (stroke.points.empty() || stroke.points.size() > kMaxPoints) return false;
    return std::all_of(stroke.points.begin(), stroke.points.end(),
                       [](const CorrectionPoint& p) { return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1; });
}

bool finiteWithin(float value, float low, float high) {
    return std::isfinite(value) && value >= low && value <= high;
}

bool trackLimitsHold(const CorrectionTrack& track) {
    if (!(std::isfinite(track.anchorSeconds) && track.anchorSeconds >= 0)) return false;
    const auto& keyframes = track.keyframes;
    if (keyframes.empty() || keyframes.size() > kMaxKeyframes) return false;
    // Times may repeat but not go back, since `motion` searches forward and depends on this order.
    // A single keyframe skips the loop and is still tested below.
    for (size_t i = 1; i < keyframes.size(); ++i) {
        if (!(keyframes[i - 1].seconds <= keyframes[i].seconds)) return false;
    }
    return std::all_of(keyframes.begin(), keyframes.end(), [](const CorrectionKeyframe& k) {
        // Offsets are in shares of the frame, so 2 is two frame widths or heights. A scale of 0 is
        // refused, as it would draw all the points together into one.
        return std::isfinite(k.seconds) && k.seconds >= 0 && finiteWithin(k.offsetX, -2, 2) &&
               finiteWithin(k.offsetY, -2, 2) && std::isfinite(k.scale) && k.scale > 0 && k.scale <= 10 &&
               finiteWithin(k.confidence, 0, 1);
    });
}

// The payload of a corrections file. Only a regular file is read, and only up to the limit: a pipe
// or a device could keep the command waiting or reading for ever.
CutoutResult<std::string> readCorrectionsFile(const std::string& path) {
    const auto unreadable = [&] {
        return CutoutError::failed("The corrections file cannot be read: " + path + ".");
    };
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Tested before opening, because opening a pipe can itself block. A path that is missing or
    // whose status cannot be had passes this test and is left to the open below.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return CutoutError::failed("The corrections file is not a regular file: " + path + ".");
    auto fd = foundation::openRegularFile(path, "corrections file");
    if (!fd) return unreadable();
    std::string text;
    char buffer[65536];
    for (;;) {
        // A read may return fewer bytes than asked for, so only a count of 0 ends the file. A read
        // interrupted by a signal is tried again.
        const ssize_t count = ::read(fd->get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return unreadable();
        if (count == 0) return text;
        text.append(buffer, static_cast<size_t>(count));
        // Tested after each piece, so the text outgrows the limit by at most one buffer before
        // reading stops. A file of exactly the limit is accepted.
        if (text.size() > kMaxCorrectionsFileBytes)
            return CutoutError::failed("The corrections file is larger than 16 MiB: " + path + ".");
    }
}

}  // namespace

// Before the first keyframe and after the last the motion holds still at their values, and between
// two keyframes it runs in a straight line. Neither `anchorSeconds` nor `confidence` plays a part
// here.
CorrectionMotion CorrectionStroke::motion(double seconds) const {
    if (!track || track->keyframes.empty()) return {};
    const auto& k = track->keyframes;
    const auto valuesOf = [](const CorrectionKeyframe& keyframe) {
        return CorrectionMotion{keyframe.offsetX, keyframe.offsetY, keyframe.scale};
    };
    if (seconds <= k.front().seconds) return valuesOf(k.front());
    if (seconds >= k.back().seconds) return valuesOf(k.back());
    // Finds the first keyframe at or after `seconds`. Two inner keyframes with the same time make
    // a jump: the first applies at that time, the second right after it.
    size_t i = 1;
    while (i < k.size() && !(seconds <= k[i].seconds)) ++i;
    // For keyframes at 2 s and 4 s with offsetX 0 and 0.2, a time of 3 s gives u = 0.5 and an
    // offset of 0.1. The lower bound on the divisor keeps a tiny gap between keyframes from
    // blowing up the fraction.
    const CorrectionKeyframe& p = k[i - 1];
    const CorrectionKeyframe& n = k[i];
    // The fraction is found in double precision and applied in single, as the renderer works.
    const auto u = static_cast<float>((seconds - p.seconds) / std::max(n.seconds - p.seconds, 0.000001));
    return CorrectionMotion{p.offsetX + (n.offsetX - p.offsetX) * u, p.offsetY + (n.offsetY - p.offsetY) * u,
                            p.scale + (n.scale - p.scale) * u};
}

CutoutResult<std::vector<CorrectionStroke>> correctionStrokesFromJson(const nlohmann::json& document) {
    if (!document.is_array())
        return readError(JsonReadError{JsonReadError::Kind::typeMismatch, {}, JsonType::array});
    std::vector<CorrectionStroke> strokes;
    strokes.reserve(document.size());
    for (size_t i = 0; i < document.size(); ++i) {
        auto stroke = readStroke(document[i], i);
        // The first stroke that cannot be read fails the whole list; no partial result is
        // returned.
        if (!stroke) return stroke.error();
        strokes.push_back(std::move(*stroke));
    }
    return strokes;
}

CutoutResult<std::vector<CorrectionStroke>> decodeCorrections(std::string_view payload) {
    // Both base64 alphabets are taken, with or without (complete) padding.
    std::string text(payload);
    // The URL alphabet differs from the standard one in these two characters, so after the swap
    // one decoder serves both.
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    // Fills up to a multiple of four: 10 characters get two "=", and 8 get none, because the outer
    // remainder turns 4 into 0.
    text.append((4 - text.size() % 4) % 4, '=');
    const auto bytes = foundation::base64Decode(text, foundation::Base64Alphabet::standard);
    if (!bytes) return CutoutError::failed("--corrections is not valid base64url data.");

    // The view points into `bytes`, which therefore has to live until parsing is done.
    const auto document =
        foundation::readJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!document) return CutoutError::failed("The corrections are not valid JSON.");
    auto strokes = correctionStrokesFromJson(*document);
    if (!strokes) return strokes.error();

    // `motion` and the renderer rely on these limits, for example on ordered keyframes. An empty
    // list of strokes passes.
    for (const CorrectionStroke& stroke : *strokes) {
        if (!paintedLimitsHold(stroke)) return CutoutError::failed("A painted mask correction is invalid.");
        if (stroke.track && !trackLimitsHold(*stroke.track)) {
            return CutoutError::failed("A tracked mask correction is invalid.");
        }
    }
    return strokes;
}

CutoutResult<std::vector<CorrectionStroke>> correctionsFromArgument(std::string_view value) {
    // "@" belongs to neither base64 alphabet, so it cannot be the start of a payload given
    // directly.
    if (!value.starts_with('@')) return decodeCorrections(value);
    const std::string path(value.substr(1));
    auto text = readCorrectionsFile(path);
    if (!text) return text.error();
    // An editor's or a shell's final line break is not part of the payload.
    if (text->ends_with('\n')) text->pop_back();
    // Comes after the line feed is removed, so that a CR LF pair goes completely. One line break
    // at most is dropped.
    if (text->ends_with('\r')) text->pop_back();
    return decodeCorrections(*text);
}

// Writes the keys that `readStroke` reads, so the two must change together.
JsonValue toJson(const CorrectionStroke& stroke) {
    JsonValue points = JsonValue::array();
    for (const CorrectionPoint& point : stroke.points) {
        points.push(JsonValue::object().set("x", point.x).set("y", point.y));
    }
    JsonValue json = JsonValue::object();
    json.set("mode", modeName(stroke.mode))
        .set("radius", stroke.radius)
        .set("softness", stroke.softness)
        .set("points", std::move(points));
    // The key is left out for an untracked stroke, matching the optional read.
    if (stroke.track) {
        JsonValue keyframes = JsonValue::array();
        for (const CorrectionKeyframe& k : stroke.track->keyframes) {
            keyframes.push(JsonValue::object()
                               .set("seconds", k.seconds)
                               .set("offsetX", k.offsetX)
                               .set("offsetY", k.offsetY)
                               .set("scale", k.scale)
                               .set("confidence", k.confidence));
        }
        json.set("track", JsonValue::object()
                              .set("anchorSeconds", stroke.track->anchorSeconds)
                              .set("keyframes", std::move(keyframes)));
    }
    return json;
}

JsonValue toJson(const std::vector<CorrectionStroke>& strokes) {
    JsonValue json = JsonValue::array();
    for (const CorrectionStroke& stroke : strokes) json.push(toJson(stroke));
    return json;
}

}  // namespace kiv::cutout
