#include "kiv/cutoutcore/cutout_report.hpp"

#include <limits>

namespace kiv::cutoutcore {

using foundation::JsonFields;
using foundation::JsonValue;

namespace {

JsonValue numberArray(const std::vector<double>& values) {
    JsonValue array = JsonValue::array();
    for (const double value : values) array.push(value);
    return array;
}

}  // namespace

JsonValue toJson(const HardwareEvidence& evidence) {
    JsonValue devices = JsonValue::object();
    for (const auto& [stage, device] : evidence.maskerComputeDevices) devices.set(stage, device);
    return JsonValue::object()
        .set("sourceCodec", evidence.sourceCodec)
        .set("decoderCapability", evidence.decoderCapability)
        .set("decoderSessionUsingHardware", evidence.decoderSessionUsingHardware)
        .set("alphaEncoderSessionUsingHardware", evidence.alphaEncoderSessionUsingHardware)
        .set("metalDevice", evidence.metalDevice)
        .set("metalRegistryID", evidence.metalRegistryID)
        .set("maskerComputeDevices", std::move(devices));
}

JsonValue toJson(const StageTimings& timings) {
    return JsonValue::object()
        .set("decodeMilliseconds", timings.decodeMilliseconds)
        .set("maskerMilliseconds", timings.maskerMilliseconds)
        .set("colorMilliseconds", timings.colorMilliseconds)
        .set("correctionMilliseconds", timings.correctionMilliseconds)
        .set("metalMilliseconds", timings.metalMilliseconds)
        .set("writerMilliseconds", timings.writerMilliseconds);
}

JsonValue toJson(const AlphaFrameValidation& frame) {
    return JsonValue::object()
        .set("presentationSeconds", frame.presentationSeconds)
        .set("nonOpaquePixelCount", frame.nonOpaquePixelCount)
        .set("nonTransparentPixelCount", frame.nonTransparentPixelCount);
}

JsonValue toJson(const OutputValidation& validation) {
    JsonValue frames = JsonValue::array();
    for (const AlphaFrameValidation& frame : validation.sampledAlphaFrames) frames.push(toJson(frame));
    return JsonValue::object()
        .set("codec", validation.codec)
        .set("containsAlpha", validation.containsAlpha)
        .set("alphaMode", validation.alphaMode)
        .set("decoderSessionUsingHardware", validation.decoderSessionUsingHardware)
        .set("presentationSeconds", numberArray(validation.presentationSeconds))
        .set("durationSeconds", numberArray(validation.durationSeconds))
        .set("decodedFrameCount", validation.decodedFrameCount)
        .set("sampledAlphaFrames", std::move(frames));
}

JsonValue toJson(const CutoutReport& report) {
    JsonValue json = JsonValue::object();
    json.set("input", report.input);
    if (report.output) json.set("output", *report.output);
    json.set("width", report.width).set("height", report.height).set("frames", report.frames);
    if (report.firstPresentationSeconds)
        json.set("firstPresentationSeconds", *report.firstPresentationSeconds);
    if (report.lastPresentationSeconds) json.set("lastPresentationSeconds", *report.lastPresentationSeconds);
    return json.set("elapsedSeconds", report.elapsedSeconds)
        .set("processingFormat", report.processingFormat)
        .set("colorPolicy", report.colorPolicy)
        .set("hardware", toJson(report.hardware))
        .set("timings", toJson(report.timings))
        .set("validation", toJson(report.validation));
}

HardwareEvidence readHardwareEvidence(JsonFields& f) {
    HardwareEvidence evidence;
    evidence.sourceCodec = f.string("sourceCodec");
    evidence.decoderCapability = f.boolean("decoderCapability");
    evidence.decoderSessionUsingHardware = f.boolean("decoderSessionUsingHardware");
    evidence.alphaEncoderSessionUsingHardware = f.boolean("alphaEncoderSessionUsingHardware");
    evidence.metalDevice = f.string("metalDevice");
    evidence.metalRegistryID = f.unsignedInteger("metalRegistryID");
    evidence.maskerComputeDevices = f.stringMap("maskerComputeDevices");
    return evidence;
}

StageTimings readStageTimings(JsonFields& f) {
    StageTimings timings;
    timings.decodeMilliseconds = f.number("decodeMilliseconds");
    timings.maskerMilliseconds = f.number("maskerMilliseconds");
    timings.colorMilliseconds = f.number("colorMilliseconds");
    timings.correctionMilliseconds = f.number("correctionMilliseconds");
    timings.metalMilliseconds = f.number("metalMilliseconds");
    timings.writerMilliseconds = f.number("writerMilliseconds");
    return timings;
}

AlphaFrameValidation readAlphaFrameValidation(JsonFields& f) {
    constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
    AlphaFrameValidation frame;
    frame.presentationSeconds = f.number("presentationSeconds");
    frame.nonOpaquePixelCount = static_cast<uint32_t>(f.unsignedInteger("nonOpaquePixelCount", kMax32));
    frame.nonTransparentPixelCount =
        static_cast<uint32_t>(f.unsignedInteger("nonTransparentPixelCount", kMax32));
    return frame;
}

OutputValidation readOutputValidation(JsonFields& f) {
    OutputValidation validation;
    validation.codec = f.string("codec");
    validation.containsAlpha = f.boolean("containsAlpha");
    validation.alphaMode = f.string("alphaMode");
    validation.decoderSessionUsingHardware = f.boolean("decoderSessionUsingHardware");
    validation.presentationSeconds = f.numbers("presentationSeconds");
    validation.durationSeconds = f.numbers("durationSeconds");
    validation.decodedFrameCount = f.integer("decodedFrameCount");
    validation.sampledAlphaFrames = f.records("sampledAlphaFrames", readAlphaFrameValidation);
    return validation;
}

CutoutReport readCutoutReport(JsonFields& f) {
    CutoutReport report;
    report.input = f.string("input");
    report.output = f.optionalString("output");
    report.width = f.integer("width");
    report.height = f.integer("height");
    report.frames = f.integer("frames");
    report.firstPresentationSeconds = f.optionalNumber("firstPresentationSeconds");
    report.lastPresentationSeconds = f.optionalNumber("lastPresentationSeconds");
    report.elapsedSeconds = f.number("elapsedSeconds");
    report.processingFormat = f.string("processingFormat");
    report.colorPolicy = f.string("colorPolicy");
    report.hardware = f.record("hardware", readHardwareEvidence);
    report.timings = f.record("timings", readStageTimings);
    report.validation = f.record("validation", readOutputValidation);
    return report;
}

CutoutResult<std::string> reportText(const JsonValue& report) {
    auto text = foundation::writeJson(report, kReportJson);
    if (!text) return videocore::CutoutError::from(text.error());
    return std::move(*text);
}

}  // namespace kiv::cutoutcore
