/*
 * Words each kind of loudness error as a sentence; only the unreadable kind appends the detail,
 * after a space.
 */
#include "kiv/audio/loudness_error.hpp"

namespace kiv::audio {

std::string LoudnessError::message() const {
    switch (kind_) {
        case Kind::unreadable:
            return "The audio could not be read. " + detail_;
        case Kind::noAudio:
            return "This file has no audio track.";
        case Kind::cancelled:
            return "Cancelled.";
    }
    return {};
}

}  // namespace kiv::audio
