#pragma once
// The manifest beside every baked cut-out movie: what the movie is, where it came from, which model
// made its matte with which settings, and when. Written once by the bake; nothing reads it back.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kiv/foundation/json.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

struct BakeManifest {
    struct Tool {
        // The same name in both cut-out programs: the host reads it.
        std::string name = "KIVCutout";
        std::string version = "0.1.0";
        bool operator==(const Tool&) const = default;
    };
    struct Source {
        std::string path;    // absolute, dot segments resolved
        std::string sha256;  // lower-case hex
        uint64_t bytes = 0;
        int64_t frames = 0;  // frames written to the movie
        double fps = 0;
        int64_t width = 0;  // coded size
        int64_t height = 0;
        double durationSeconds = 0;  // end of the written movie
        double fromSeconds = 0;      // the baked range, snapped to whole frames
        double toSeconds = 0;
        bool operator==(const Source&) const = default;
    };
    struct Output {
        std::string path;  // the movie at its final place
        // The host's name for the cut-out movie's kind, whatever codec carries the alpha.
        std::string format = "hevc-alpha";
        bool hasAlpha = true;
        bool foregroundSolved = false;
        int64_t width = 0;
        int64_t height = 0;
        int64_t frames = 0;
        double fps = 0;
        double durationSeconds = 0;
        bool operator==(const Output&) const = default;
    };
    struct Model {
        std::string id;
        std::string label;
        std::string licence;
        bool trueAlpha = false;  // the matte is a true alpha matte, not a segmentation
        bool operator==(const Model&) const = default;
    };
    struct Settings {
        double refine = 0;
        float choke = 0;
        double decontaminate = 0;
        bool operator==(const Settings&) const = default;
    };

    int64_t version = 1;
    Tool tool;
    Source source;
    Output output;
    Model model;
    Settings settings;
    std::string createdAt;  // UTC, whole seconds, trailing Z
    bool operator==(const BakeManifest&) const = default;
};

inline constexpr const char* kUnknownManifestModel = "The selected cut-out model is not recognised.";
inline constexpr const char* kInputSizeUnavailable = "The input file size is unavailable.";

foundation::JsonValue toJson(const BakeManifest& manifest);
// Pretty, keys sorted, "/" escaped; a number that is not finite fails it.
video_core::CutoutResult<std::string> manifestText(const BakeManifest& manifest);

// The file's SHA-256 as 64 lower-case hex digits, read in 1 MiB chunks.
video_core::CutoutResult<std::string> sourceSHA256(const std::filesystem::path& input);
// The file's size as the file system reports it; a file without one (not a regular file) fails
// with kInputSizeUnavailable.
video_core::CutoutResult<uint64_t> sourceByteCount(const std::filesystem::path& input);
// The entry for a model id, matched exactly; "auto" is the platform segmenter's entry in both
// programs.
video_core::CutoutResult<BakeManifest::Model> cutoutManifestModel(const std::string& model);

// A wall-clock reading (seconds since 1970) as "2026-03-01T09:30:00Z": UTC, fraction dropped.
std::string iso8601Seconds(double wallSeconds);

}  // namespace kiv::cutout
