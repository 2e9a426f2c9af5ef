#pragma once
// One joined movie of a take as the manifest reports it (measured by the media probe).
#include <cstdint>
#include <string>

#include "kiv/foundation/json.hpp"

namespace kiv::recorder {

struct RecorderFile {
    std::string role;      // "screen" or "camera"
    std::string filePath;  // plain path text
    int64_t width = 0;     // displayed pixels
    int64_t height = 0;
    double frameRate = 0;  // nominal frames a second
    int64_t durationMs = 0;
    bool hasAudio = false;
    bool operator==(const RecorderFile&) const = default;
};

foundation::JsonValue toJson(const RecorderFile& file);

}  // namespace kiv::recorder
