#pragma once
// The errors of rendering an audio file through an effect chain, and the one failure type of an
// audio.process run, which also carries the errors it passes on unchanged.
#include <string>
#include <variant>

#include "kiv/exporter/effects/plugin_error.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

struct AudioProcessError {
    enum class Kind { unsupportedInput, engine, cancelled };

    Kind kind = Kind::engine;
    std::string text;  // unsupportedInput, engine

    static AudioProcessError unsupportedInput(std::string text) {
        return {Kind::unsupportedInput, std::move(text)};
    }
    static AudioProcessError engine(std::string text) { return {Kind::engine, std::move(text)}; }
    static AudioProcessError cancelled() { return {Kind::cancelled, {}}; }

    std::string description() const;

    bool operator==(const AudioProcessError&) const = default;
};

// What a run can fail with: its own errors, a plugin's, a request check's (validation, a saved
// state), or an error of the files, sources and plugins passed on as it came (foundation::Error).
using AudioProcessFailure = std::variant<AudioProcessError, PluginError, ValidationError, foundation::Error>;

// The failure text the host receives.
std::string describe(const AudioProcessFailure& failure);

}  // namespace kiv::exporter
