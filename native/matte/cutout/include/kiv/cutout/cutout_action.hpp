#pragma once
// The command line shared by both cut-out programs: one command word, its positional paths, then
// options, parsed into one fully checked action.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/cutout/corrections.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

inline constexpr float kDefaultChoke = 0.12f;

// One render job. The range and the corrections are set only by the bake command's renders.
struct CutoutRequest {
    std::filesystem::path input;
    std::filesystem::path output;
    std::optional<int64_t> frameLimit;  // the first frames of the selection, in presentation order
    float choke = kDefaultChoke;
    std::optional<double> fromSeconds;
    std::optional<double> toSeconds;
    std::vector<CorrectionStroke> corrections;
    std::string model;
    std::optional<std::filesystem::path> modelDirectory;
    // The same bounds exactly, set by the bake from the frames it has counted: seconds taken back
    // to media time could round past a frame's start and take in one frame more. Not on the
    // command line; when set, the range selection uses these instead of the seconds.
    std::optional<foundation::MediaTime> fromTime{};
    std::optional<foundation::MediaTime> toTime{};
    // The path the output's failures name, where `output` is not where the caller will find the movie
    // (the bake's staging folder). Not on the command line; empty names `output`.
    std::filesystem::path outputNamedAs{};
    bool operator==(const CutoutRequest&) const = default;
};

struct BakeRequest {
    std::filesystem::path input;
    std::filesystem::path outputDirectory;
    std::optional<double> fromSeconds{};
    std::optional<double> toSeconds{};
    float choke = kDefaultChoke;
    std::vector<CorrectionStroke> corrections{};
    std::string model{};
    std::optional<std::filesystem::path> modelDirectory{};
    bool operator==(const BakeRequest&) const = default;
};

struct EstimateRequest {
    std::filesystem::path input;
    std::optional<double> fromSeconds{};
    std::optional<double> toSeconds{};
    std::string model{};
    std::optional<std::filesystem::path> modelDirectory{};
    bool operator==(const EstimateRequest&) const = default;
};

struct CapabilitiesCommand {
    std::filesystem::path input;
    bool operator==(const CapabilitiesCommand&) const = default;
};

struct ValidateCommand {
    std::filesystem::path input;
    bool operator==(const ValidateCommand&) const = default;
};

// The parsed command: bake, capabilities, estimate, validate or render.
using CutoutAction =
    std::variant<BakeRequest, CapabilitiesCommand, EstimateRequest, ValidateCommand, CutoutRequest>;

inline constexpr const char* kCutoutUsage =
    "Usage: KIVCutout bake INPUT OUTPUT_DIR | estimate INPUT | capabilities INPUT | validate INPUT | render "
    "INPUT OUTPUT";

// The argument words without the program path, and the program's default model id. Relative paths
// are taken against the current folder as typed; only "--models-directory" is normalised, and it
// must exist. Refusals are `usage` errors, except a wrong "--format", a missing models folder and
// the corrections' own failures.
CutoutResult<CutoutAction> parseAction(const std::vector<std::string>& words,
                                       const std::string& defaultModel);

}  // namespace kiv::cutout
