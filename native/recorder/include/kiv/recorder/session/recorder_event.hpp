#pragma once
// What the recorder tells the host: one JSON object a line on standard output.
#include <cstdint>
#include <string>
#include <variant>

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/session/recorder_manifest.hpp"

namespace kiv::recorder {

struct RecorderEvent {
    struct State {
        std::string phase;  // "idle", "countdown", "recording" or "paused"
        int64_t elapsedMs = 0;
    };
    struct Finished {
        RecorderManifest manifest;
        // Where the take's files are, for the report sent instead when the manifest cannot be
        // written; never on the wire.
        std::string takeDirectory;
    };
    struct Failed {
        std::string message;
    };
    struct Setting {
        std::string key;  // "floatingControls", "revealInFinder", "autoTranscribe", ...
        bool value = false;
    };
    struct Ready {};

    std::variant<State, Finished, Failed, Setting, Ready> value;

    static RecorderEvent state(std::string phase, int64_t elapsedMs) {
        return {State{std::move(phase), elapsedMs}};
    }
    static RecorderEvent finished(RecorderManifest manifest, std::string takeDirectory = {}) {
        return {Finished{std::move(manifest), std::move(takeDirectory)}};
    }
    static RecorderEvent failed(std::string message) { return {Failed{std::move(message)}}; }
    static RecorderEvent setting(std::string key, bool value) { return {Setting{std::move(key), value}}; }
    static RecorderEvent ready() { return {Ready{}}; }
};

// The event's object: "type" first, then the case's own members in their order.
foundation::JsonValue toJson(const RecorderEvent& event);

// One event's bytes as the host reads them, without the line feed: compact, members in the order
// they are added, every "/" written as "\/", whole doubles without a fraction. Fails when a number
// anywhere in the event is not finite.
foundation::Result<std::string> encodeEvent(const RecorderEvent& event);

}  // namespace kiv::recorder
