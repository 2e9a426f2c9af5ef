/*
 * Words an audio source error by its kind: a missing track names only the path, a decoding failure
 * only the reason.
 */
#include "Audio/AudioSource.hpp"

namespace kiv::exporter {

std::string AudioSourceError::description() const {
    switch (kind) {
        case Kind::unreadable:
            return "Could not read the audio in " + path + ": " + reason;
        case Kind::noAudioTrack:
            return path + " has no audio track.";
        case Kind::decodingFailed:
            return "Decoding the audio failed: " + reason;
    }
    return reason;
}

}  // namespace kiv::exporter
