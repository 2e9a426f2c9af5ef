#pragma once
// The take manifest carried by the "finished" event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/recorder/capture/recording_input.hpp"
#include "kiv/recorder/session/recorder_file.hpp"

namespace kiv::recorder {

struct RecorderManifest {
    std::string sessionId;    // upper-case canonical UUID text
    int64_t startedAtMs = 0;  // wall clock, milliseconds since 1970-01-01 UTC
    int64_t durationMs = 0;
    std::vector<RecorderFile> files;
    int64_t cameraOffsetMs = 0;  // the camera movie's lead on the screen movie, never negative
    std::vector<RecorderCursorSample> cursorSamples;
    std::optional<RecordingInput> recordingInput;  // the key is left out when absent
    int64_t pauses = 0;
    bool operator==(const RecorderManifest&) const = default;
};

foundation::JsonValue toJson(const RecorderManifest& manifest);

}  // namespace kiv::recorder
