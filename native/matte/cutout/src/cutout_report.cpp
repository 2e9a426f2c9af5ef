/*
 * Turns a report's JSON tree into text in the shared report format, recasting a writer failure as
 * a CutoutError.
 */
#include "kiv/cutout/cutout_report.hpp"

namespace kiv::cutout {

using foundation::JsonValue;

CutoutResult<std::string> reportText(const JsonValue& report) {
    auto text = foundation::writeJson(report, kReportJson);
    if (!text) return video_core::CutoutError::from(text.error());
    return std::move(*text);
}

}  // namespace kiv::cutout
