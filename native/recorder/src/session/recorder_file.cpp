/*
 * Turns one recorded file into a flat JSON object whose keys are literals, so renaming a struct
 * field leaves the output unchanged.
 */
#include "kiv/recorder/session/recorder_file.hpp"

namespace kiv::recorder {

foundation::JsonValue toJson(const RecorderFile& file) {
    return foundation::JsonValue::object()
        .set("role", file.role)
        .set("filePath", file.filePath)
        .set("width", file.width)
        .set("height", file.height)
        .set("frameRate", file.frameRate)
        .set("durationMs", file.durationMs)
        .set("hasAudio", file.hasAudio);
}

}  // namespace kiv::recorder
