#pragma once
// The errors of plugin handling, each with the full sentence the host shows.
#include <cstdint>
#include <string>
#include <variant>

#include "kiv/exporter/protocol/effect_key.hpp"
#include "kiv/exporter/protocol/validate.hpp"

namespace kiv::exporter {

struct PluginError {
    enum class Kind { notInstalled, failedToLoad, stateRejected, unsupportedFormat, noAudioBus };

    Kind kind = Kind::notInstalled;
    EffectKey key;          // notInstalled
    std::string name;       // the plugin's display name, for every other kind
    std::string reason;     // failedToLoad, unsupportedFormat
    int32_t status = 0;     // stateRejected
    int64_t channels = 0;   // unsupportedFormat
    double sampleRate = 0;  // unsupportedFormat

    static PluginError notInstalled(EffectKey key);
    static PluginError failedToLoad(std::string name, std::string reason);
    static PluginError stateRejected(std::string name, int32_t status);
    static PluginError unsupportedFormat(std::string name, int64_t channels, double sampleRate,
                                         std::string reason);
    static PluginError noAudioBus(std::string name);

    std::string description() const;

    bool operator==(const PluginError&) const = default;
};

// What loading an effect can fail with: the check of its saved state, or a plugin error.
using PluginLoadError = std::variant<ValidationError, PluginError>;

std::string describe(const PluginLoadError& error);

}  // namespace kiv::exporter
