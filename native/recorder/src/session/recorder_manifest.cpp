/*
 * Builds the JSON form of a recording's manifest, converting the files and cursor samples into
 * arrays first and then moving them into the object.
 */
#include "kiv/recorder/session/recorder_manifest.hpp"

namespace kiv::recorder {

foundation::JsonValue toJson(const RecorderManifest& manifest) {
    using foundation::JsonValue;
    JsonValue files = JsonValue::array();
    // An empty list still gives an empty array, so the "files" key is present either way, as is
    // "cursorSamples".
    for (const RecorderFile& file : manifest.files) files.push(toJson(file));
    JsonValue samples = JsonValue::array();
    for (const RecorderCursorSample& sample : manifest.cursorSamples) samples.push(toJson(sample));

    JsonValue json = JsonValue::object()
                         .set("sessionId", manifest.sessionId)
                         .set("startedAtMs", manifest.startedAtMs)
                         .set("durationMs", manifest.durationMs)
                         .set("files", std::move(files))
                         .set("cameraOffsetMs", manifest.cameraOffsetMs)
                         .set("cursorSamples", std::move(samples));
    // Without a recording input the key is left out rather than written as null.
    if (manifest.recordingInput) json.set("recordingInput", toJson(*manifest.recordingInput));
    json.set("pauses", manifest.pauses);
    return json;
}

}  // namespace kiv::recorder
