#pragma once
// What the recorder learns of a finished movie, and its one failure.
#include <string>

#include "kiv/foundation/result.hpp"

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
};

}  // namespace kiv::recorder
