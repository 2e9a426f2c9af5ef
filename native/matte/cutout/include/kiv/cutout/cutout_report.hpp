#pragma once
// The JSON answers of "render", "validate" and "capabilities", and the form they are printed in.
// Each record's JSON object has its field names as keys, in the order of its field list; absent
// optional fields are left out. foundation::writeRecord writes a record, foundation::readRecord reads
// it back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_record.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::cutout {

using foundation::jsonField;

using video_core::CutoutResult;

// What ran on which hardware.
struct HardwareEvidence {
    std::string sourceCodec;  // four-character code text
    bool decoderCapability = false;
    bool decoderSessionUsingHardware = false;
    bool alphaEncoderSessionUsingHardware = false;
    std::string metalDevice;
    uint64_t metalRegistryID = 0;
    std::map<std::string, std::string> maskerComputeDevices;  // stage name to device description
    bool operator==(const HardwareEvidence&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("sourceCodec", &HardwareEvidence::sourceCodec),
            jsonField("decoderCapability", &HardwareEvidence::decoderCapability),
            jsonField("decoderSessionUsingHardware", &HardwareEvidence::decoderSessionUsingHardware),
            jsonField("alphaEncoderSessionUsingHardware",
                      &HardwareEvidence::alphaEncoderSessionUsingHardware),
            jsonField("metalDevice", &HardwareEvidence::metalDevice),
            jsonField("metalRegistryID", &HardwareEvidence::metalRegistryID),
            jsonField("maskerComputeDevices", &HardwareEvidence::maskerComputeDevices)};
    }
};

// Milliseconds spent in each stage, summed over a render.
struct StageTimings {
    double decodeMilliseconds = 0;
    double maskerMilliseconds = 0;
    double colorMilliseconds = 0;
    double correctionMilliseconds = 0;
    double metalMilliseconds = 0;
    double writerMilliseconds = 0;
    bool operator==(const StageTimings&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("decodeMilliseconds", &StageTimings::decodeMilliseconds),
                          jsonField("maskerMilliseconds", &StageTimings::maskerMilliseconds),
                          jsonField("colorMilliseconds", &StageTimings::colorMilliseconds),
                          jsonField("correctionMilliseconds", &StageTimings::correctionMilliseconds),
                          jsonField("metalMilliseconds", &StageTimings::metalMilliseconds),
                          jsonField("writerMilliseconds", &StageTimings::writerMilliseconds)};
    }
};

// The alpha counts of one measured frame of a written movie.
struct AlphaFrameValidation {
    double presentationSeconds = 0;
    uint32_t nonOpaquePixelCount = 0;       // alpha below 0.999
    uint32_t nonTransparentPixelCount = 0;  // alpha above 0.001
    bool operator==(const AlphaFrameValidation&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("presentationSeconds", &AlphaFrameValidation::presentationSeconds),
            jsonField("nonOpaquePixelCount", &AlphaFrameValidation::nonOpaquePixelCount),
            jsonField("nonTransparentPixelCount", &AlphaFrameValidation::nonTransparentPixelCount)};
    }
};

// The read-back check of a written movie.
struct OutputValidation {
    std::string codec;
    bool containsAlpha = false;
    std::string alphaMode;  // or "missing"
    bool decoderSessionUsingHardware = false;
    std::vector<double> presentationSeconds;  // every sample, in presentation order
    std::vector<double> durationSeconds;
    int64_t decodedFrameCount = 0;
    std::vector<AlphaFrameValidation> sampledAlphaFrames;  // ascending by time
    bool operator==(const OutputValidation&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{
            jsonField("codec", &OutputValidation::codec),
            jsonField("containsAlpha", &OutputValidation::containsAlpha),
            jsonField("alphaMode", &OutputValidation::alphaMode),
            jsonField("decoderSessionUsingHardware", &OutputValidation::decoderSessionUsingHardware),
            jsonField("presentationSeconds", &OutputValidation::presentationSeconds),
            jsonField("durationSeconds", &OutputValidation::durationSeconds),
            jsonField("decodedFrameCount", &OutputValidation::decodedFrameCount),
            jsonField("sampledAlphaFrames", &OutputValidation::sampledAlphaFrames)};
    }
};

inline constexpr const char* kProcessingFormat =
    "10-bit bi-planar HLG \u2192 GPU tone-mapped BT.709 BGRA \u2192 premultiplied alpha";
inline constexpr const char* kColorPolicy =
    "Alpha carrier uses SDR BT.709 on Metal; the editor composites its alpha with original source frames.";

// The result of one render.
struct CutoutReport {
    std::string input;
    std::optional<std::string> output;
    int64_t width = 0;
    int64_t height = 0;
    int64_t frames = 0;
    std::optional<double> firstPresentationSeconds;  // absent when no frame was written
    std::optional<double> lastPresentationSeconds;
    double elapsedSeconds = 0;
    std::string processingFormat = kProcessingFormat;
    std::string colorPolicy = kColorPolicy;
    HardwareEvidence hardware;
    StageTimings timings;
    OutputValidation validation;
    bool operator==(const CutoutReport&) const = default;

    static constexpr auto jsonFields() {
        return std::tuple{jsonField("input", &CutoutReport::input),
                          jsonField("output", &CutoutReport::output),
                          jsonField("width", &CutoutReport::width),
                          jsonField("height", &CutoutReport::height),
                          jsonField("frames", &CutoutReport::frames),
                          jsonField("firstPresentationSeconds", &CutoutReport::firstPresentationSeconds),
                          jsonField("lastPresentationSeconds", &CutoutReport::lastPresentationSeconds),
                          jsonField("elapsedSeconds", &CutoutReport::elapsedSeconds),
                          jsonField("processingFormat", &CutoutReport::processingFormat),
                          jsonField("colorPolicy", &CutoutReport::colorPolicy),
                          jsonField("hardware", &CutoutReport::hardware),
                          jsonField("timings", &CutoutReport::timings),
                          jsonField("validation", &CutoutReport::validation)};
    }
};

// Reports print pretty, with every object's keys sorted and "/" escaped as "\/".
inline constexpr foundation::JsonWriteOptions kReportJson{
    .pretty = true, .sortKeys = true, .escapeSlashes = true};

// The printed text of a report (without the final line feed); a number that is not finite fails it.
CutoutResult<std::string> reportText(const foundation::JsonValue& report);

}  // namespace kiv::cutout
