/*
 * Builds what the bake writes beside its movie: the manifest as JSON text, and the values that go
 * into it. BakeCommand calls these functions once the render has succeeded, to hash and measure
 * the source, describe the model and stamp the time, and then writes the text into the staging
 * folder before the commit. They share no state, and those that can fail return an error for the
 * caller to pass on.
 */
#include "kiv/cutout/bake_manifest.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>

#include "kiv/cutout/cutout_report.hpp"
#include "kiv/foundation/identity.hpp"

namespace kiv::cutout {

using foundation::JsonValue;
using video_core::CutoutError;
using video_core::CutoutResult;

// Copies the fields as they stand, without checks. BakeCommand does not assign the version, the
// tool, the output format or the refine setting, so those carry the values a new BakeManifest
// starts with.
JsonValue toJson(const BakeManifest& m) {
    const auto& s = m.source;
    const auto& o = m.output;
    return JsonValue::object()
        .set("version", m.version)
        .set("tool", JsonValue::object().set("name", m.tool.name).set("version", m.tool.version))
        .set("source", JsonValue::object()
                           .set("path", s.path)
                           .set("sha256", s.sha256)
                           .set("bytes", s.bytes)
                           .set("frames", s.frames)
                           .set("fps", s.fps)
                           .set("width", s.width)
                           .set("height", s.height)
                           .set("durationSeconds", s.durationSeconds)
                           .set("fromSeconds", s.fromSeconds)
                           .set("toSeconds", s.toSeconds))
        .set("output", JsonValue::object()
                           .set("path", o.path)
                           .set("format", o.format)
                           .set("hasAlpha", o.hasAlpha)
                           .set("foregroundSolved", o.foregroundSolved)
                           .set("width", o.width)
                           .set("height", o.height)
                           .set("frames", o.frames)
                           .set("fps", o.fps)
                           .set("durationSeconds", o.durationSeconds))
        .set("model", JsonValue::object()
                          .set("id", m.model.id)
                          .set("label", m.model.label)
                          .set("licence", m.model.licence)
                          .set("trueAlpha", m.model.trueAlpha))
        .set("settings", JsonValue::object()
                             .set("refine", m.settings.refine)
                             .set("choke", m.settings.choke)
                             .set("decontaminate", m.settings.decontaminate))
        .set("createdAt", m.createdAt);
}

CutoutResult<std::string> manifestText(const BakeManifest& manifest) {
    return reportText(toJson(manifest));
}

// Returns the digest as lower-case hex; a file that cannot be hashed gives the underlying error in
// this module's error type.
CutoutResult<std::string> sourceSHA256(const std::filesystem::path& input) {
    auto digest = foundation::sha256OfFile(input);
    if (!digest) return CutoutError::from(digest.error());
    return foundation::hexLower(*digest);
}

CutoutResult<uint64_t> sourceByteCount(const std::filesystem::path& input) {
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        return CutoutError::failed("The input \"" + input.string() + "\" could not be examined: " +
                                   std::system_category().message(error) + ".");
    }
    // Folders, pipes and devices have no meaningful byte count and are refused. The sign is
    // checked before the cast, which would turn -1 into 18446744073709551615.
    if (!S_ISREG(info.st_mode) || info.st_size < 0) return CutoutError::failed(kInputSizeUnavailable);
    return uint64_t(info.st_size);
}

CutoutResult<BakeManifest::Model> cutoutManifestModel(const std::string& model) {
    // "auto" is recorded as "vision", so the manifest names a concrete model. Names must match
    // exactly, and any other, the empty one included, is an error.
    if (model == "auto" || model == "vision")
        return BakeManifest::Model{"vision", "macOS Subject Lifting", "Apple platform API", false};
    if (model == "rvm")
        return BakeManifest::Model{"rvm", "Robust Video Matting",
                                   "Upstream GPL-3.0; see RVM licensing record", true};
    if (model == "ben2") return BakeManifest::Model{"ben2", "BEN2 Base", "MIT", false};
    if (model == "birefnet-lite") return BakeManifest::Model{"birefnet-lite", "BiRefNet Lite", "MIT", false};
    if (model == "birefnet-full")
        return BakeManifest::Model{"birefnet-full", "BiRefNet HR Matting", "MIT", true};
    return CutoutError::failed(kUnknownManifestModel);
}

std::string iso8601Seconds(double wallSeconds) {
    // Rounds down rather than towards zero, so times before 1970 also land on the second they fall
    // in: 1.9 gives 1970-01-01T00:00:01Z and -0.5 gives 1969-12-31T23:59:59Z.
    const auto whole = std::time_t(std::floor(wallSeconds));
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    // A four-digit year needs 20 characters and the closing null, so 32 leaves room. strftime
    // returns the length without the null, or 0 if the text does not fit, which would give an
    // empty string.
    std::array<char, 32> text{};
    const size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text.data(), length);
}

}  // namespace kiv::cutout
