#pragma once
// When a movie shows its first picture.
#include <filesystem>

#include "kiv/foundation/result.hpp"

namespace kiv::recorder {

struct RecordingFileAnchor {
    RecordingFileAnchor() = delete;

    // Seconds on the movie's own timeline at which the first decodable picture of its first video
    // track is shown (the picture's time mapped through the edit that holds it). Fails with
    // "The recording did not produce a playable video track." when the file has no video track, the
    // time is not finite or no picture can be read, or with the reader's own error. Blocks while it
    // decodes; calls for different movies may run at the same time.
    static foundation::Result<double> firstPicture(const std::filesystem::path& movie);
};

}  // namespace kiv::recorder
