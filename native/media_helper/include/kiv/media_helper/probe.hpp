#pragma once
// What a media file holds, as the host asks for it: duration in ticks, the first video track's
// displayed size, frame rate, rotation and codec, the first audio track's format and codec.
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/media_helper/messages.hpp"

namespace kiv::media_helper {

struct Probe {
    // Probes the file at `path` (relative paths against the working directory). Fails with the
    // media layer's sentence; there is no partial result.
    static foundation::Result<ProbeResult> run(const std::string& path);

    // The result of an already probed file.
    static ProbeResult fromInfo(const media::MediaInfo& info);

    // The four-character code as text, its bytes from the most significant, with spaces and tabs
    // trimmed at both ends ('aac ' gives "aac"); "unknown" without a code or when a byte is not
    // ASCII.
    static std::string codecName(std::optional<uint32_t> code);

    // Degrees 0 to 359 of the transform's rotation, atan2(b, a) rounded half away from zero.
    static int64_t rotationDegrees(const foundation::AffineTransform& transform);
};

}  // namespace kiv::media_helper
