/*
 * Writes a JSON report as text in the kReportJson style and turns a writing failure into a cut-out
 * error.
 */
#include "kiv/cutoutcore/cutout_report.hpp"

namespace kiv::cutoutcore {

using foundation::JsonValue;

CutoutResult<std::string> reportText(const JsonValue& report) {
    auto text = foundation::writeJson(report, kReportJson);
    if (!text) return videocore::CutoutError::from(text.error());
    return std::move(*text);
}

}  // namespace kiv::cutoutcore
