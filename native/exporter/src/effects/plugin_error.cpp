/*
 * Builds the errors of finding, loading and setting up an effect, and words them for people. Each
 * factory fills in the kind and the fields its sentence needs, and description() reads the fields
 * by that kind. A new kind therefore needs both a factory and a case there.
 */
#include "kiv/exporter/effects/plugin_error.hpp"

#include <cmath>

namespace kiv::exporter {

PluginError PluginError::notInstalled(EffectKey key) {
    PluginError error;
    error.kind = Kind::notInstalled;
    error.key = key;
    return error;
}

PluginError PluginError::failedToLoad(std::string name, std::string reason) {
    PluginError error;
    error.kind = Kind::failedToLoad;
    error.name = std::move(name);
    error.reason = std::move(reason);
    return error;
}

// The status is the non-zero code the instance returned when its state was restored; it appears in
// the sentence as it is.
PluginError PluginError::stateRejected(std::string name, int32_t status) {
    PluginError error;
    error.kind = Kind::stateRejected;
    error.name = std::move(name);
    error.status = status;
    return error;
}

PluginError PluginError::unsupportedFormat(std::string name, int64_t channels, double sampleRate,
                                           std::string reason) {
    PluginError error;
    error.kind = Kind::unsupportedFormat;
    error.name = std::move(name);
    error.channels = channels;
    error.sampleRate = sampleRate;
    error.reason = std::move(reason);
    return error;
}

PluginError PluginError::noAudioBus(std::string name) {
    PluginError error;
    error.kind = Kind::noAudioBus;
    error.name = std::move(name);
    return error;
}

std::string PluginError::description() const {
    switch (kind) {
        case Kind::notInstalled:
            return "No installed audio effect matches " + key.description() + ".";
        case Kind::failedToLoad:
            return name + " failed to load: " + reason;
        case Kind::stateRejected:
            return name + " did not accept its saved settings (error " + std::to_string(status) + ").";
        case Kind::unsupportedFormat: {
            // The rate is written as whole hertz, the fraction dropped.
            const double whole = std::trunc(sampleRate);
            // Casting a double outside the range of int64_t is undefined, so infinity, NaN and
            // values near the limit of about 9.22e18 are written as floating point instead. A rate
            // of 44100.7 is truncated to 44100 and takes the integer path.
            const std::string hertz = std::isfinite(whole) && std::fabs(whole) < 9.2e18
                                          ? std::to_string(static_cast<int64_t>(whole))
                                          : std::to_string(whole);
            return name + " cannot process " + std::to_string(channels) + " channel" +
                   (channels == 1 ? "" : "s") + " at " + hertz + " Hz: " + reason;
        }
        case Kind::noAudioBus:
            return name + " has no audio input and output to process through.";
    }
    // Reached if kind holds none of the values above; the text is then empty.
    return {};
}

// A validation message is already a full sentence and passes through unchanged, while a plugin
// error is worded here from its fields.
std::string describe(const PluginLoadError& error) {
    if (const auto* validation = std::get_if<ValidationError>(&error)) return validation->message;
    return std::get<PluginError>(error).description();
}

}  // namespace kiv::exporter
