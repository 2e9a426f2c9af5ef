#pragma once
// What the recorder learns of a finished movie, and its one failure.
#include <filesystem>
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/recorder/session/recorder_file.hpp"

namespace kiv::recorder {

struct MediaProbe {
    MediaProbe() = delete;

    enum class ProbeError {
        invalidVideo,  // no playable picture track
    };

    static std::string description(ProbeError error) {
        switch (error) {
            case ProbeError::invalidVideo:
                return "The recording did not produce a playable video track.";
        }
        return {};
    }
    static foundation::Error error(ProbeError error) { return {description(error)}; }

    // Measures the movie at `url` for the manifest: its displayed size, nominal frame rate,
    // duration and whether it has sound. Fails with the probe error when it has no usable picture,
    // or with the reading error as it came. Blocks while it reads; never changes the file.
    static foundation::Result<RecorderFile> file(const std::string& role, const std::filesystem::path& url);
    // The record of a movie described by `info`, or the probe error.
    static foundation::Result<RecorderFile> record(const std::string& role, const std::filesystem::path& url,
                                                   const media::MediaInfo& info);
};

}  // namespace kiv::recorder
