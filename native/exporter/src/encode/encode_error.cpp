/*
 * Turns the encoder's end states into what the host reads: a sentence for each kind of failure, or
 * a JSON object for a finished movie.
 */
#include "kiv/exporter/encode/encode_error.hpp"

namespace kiv::exporter {

std::string EncodeError::description() const {
    switch (kind) {
        case Kind::tooFewFrames:
            return "Expected " + std::to_string(count) + " frames but only " + std::to_string(received) +
                   " arrived.";
        // No received number here: the session stops at the first sign of surplus, even bytes
        // still waiting in the pipe, so the real total is unknown.
        case Kind::tooManyFrames:
            return "Expected " + std::to_string(count) + " frames but more arrived.";
        case Kind::truncatedFrame:
            return "The frame pipe closed partway through frame " + std::to_string(count) + ".";
        case Kind::pipe:
            return "Reading frames from fd 3 failed: " + text;
        case Kind::unsupported:
            return text;
        case Kind::writer:
            return "Writing the movie failed: " + text;
        case Kind::busy:
            return "An encode is already running.";
        case Kind::notRunning:
            return "No encode is running.";
        case Kind::noFramePipe:
            return "The helper was started without a frame pipe on fd 3.";
        case Kind::cancelled:
            return "The encode was cancelled.";
        case Kind::outOfMemory:
            return std::string(foundation::kRequestOutOfMemory);
    }
    // Reached only when kind matches no case; without a default label, compilers can warn about a
    // newly added kind.
    return "The encode failed.";
}

foundation::JsonValue EncodeResult::toJson() const {
    foundation::JsonValue json = foundation::JsonValue::object();
    json.set("output", output);
    json.set("frames", static_cast<long long>(frames));
    // Computed from the frame count and frame rate, not measured: 90 frames at 30 per second give
    // 3.
    json.set("durationSeconds", durationSeconds);
    return json;
}

}  // namespace kiv::exporter
