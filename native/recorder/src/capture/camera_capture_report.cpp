/*
 * Copies a camera's name, kind, current format and offered formats into a plain value and writes
 * that value as JSON text. Both ways of making a report end in the same helper, which converts the
 * capture formats once, so the later steps no longer need the device. The JSON tree is built first
 * and serialized last, and serializing is the one step whose result can carry an error.
 */
#include "kiv/recorder/capture/camera_capture_report.hpp"

namespace kiv::recorder {
namespace {

CameraCaptureReport makeReport(std::string name, std::string deviceType,
                               const std::optional<capture::CameraFormat>& active,
                               const std::vector<capture::CameraFormat>& formats) {
    CameraCaptureReport report;
    report.camera = std::move(name);
    report.deviceType = std::move(deviceType);
    if (active) report.activeFormat = CameraCaptureReport::Format::of(*active);
    for (const auto& format : formats) report.formats.push_back(CameraCaptureReport::Format::of(format));
    return report;
}

foundation::JsonValue formatJson(const CameraCaptureReport::Format& format) {
    foundation::JsonValue rates = foundation::JsonValue::array();
    for (const auto& range : format.frameRates) {
        rates.push(
            foundation::JsonValue::object().set("minimum", range.minimum).set("maximum", range.maximum));
    }
    return foundation::JsonValue::object()
        .set("width", format.width)
        .set("height", format.height)
        .set("mediaSubtype", format.mediaSubtype)
        .set("frameRates", std::move(rates));
}

}  // namespace

CameraCaptureReport::Format CameraCaptureReport::Format::of(const capture::CameraFormat& format) {
    // Frame rate ranges keep the camera's order. A format that has none ends up with an empty
    // "frameRates" array, not a missing key.
    Format result{format.width, format.height, fourCC(format.mediaSubtype), {}};
    for (const auto& range : format.frameRateRanges) {
        result.frameRates.push_back({range.minFrameRate, range.maxFrameRate});
    }
    return result;
}

CameraCaptureReport CameraCaptureReport::of(const capture::CameraDevice& camera) {
    return makeReport(camera.localizedName(), camera.synthetic() ? "synthetic" : "v4l2",
                      camera.activeFormat(), camera.formats());
}

CameraCaptureReport CameraCaptureReport::of(const capture::CaptureDevice& camera) {
    return makeReport(camera.localizedName(), camera.deviceType(), camera.activeFormat(), camera.formats());
}

// Reads the code from its highest byte down: 0x61766331 gives 'a', 'v', 'c', '1'.
// CameraConfiguration::verifyRecording compares codecs through this text, so a change here reaches
// that check too.
std::string CameraCaptureReport::fourCC(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(code >> shift);
        // A single byte above 127 turns the whole result into the decimal number and drops the
        // characters gathered so far, which keeps the text ASCII. Zero and control bytes pass and
        // stay in the text.
        if (byte > 127) return std::to_string(code);
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

foundation::JsonValue CameraCaptureReport::json() const {
    foundation::JsonValue list = foundation::JsonValue::array();
    for (const auto& format : formats) list.push(formatJson(format));
    return foundation::JsonValue::object()
        .set("camera", camera)
        .set("deviceType", deviceType)
        .set("activeFormat", activeFormat ? formatJson(*activeFormat) : foundation::JsonValue())
        .set("formats", std::move(list))
        .set("note", kNote);
}

foundation::Result<std::string> CameraCaptureReport::text() const {
    // Sorted keys make the text independent of the order of the set calls in json().
    return foundation::writeJson(json(), {.pretty = true, .sortKeys = true, .escapeSlashes = true});
}

}  // namespace kiv::recorder
