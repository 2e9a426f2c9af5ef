/*
 * Puts any failure of an audio job into one sentence. describe() visits the variant and takes the
 * text from whichever error it holds.
 */
#include "kiv/exporter/audio/audio_process_error.hpp"

namespace kiv::exporter {

std::string AudioProcessError::description() const {
    switch (kind) {
        case Kind::unsupportedInput:
            return "The input cannot be processed: " + text;
        case Kind::engine:
            return "The audio engine failed: " + text;
        case Kind::cancelled:
            return "Cancelled.";
    }
    // Reached only by a kind outside the enumeration.
    return {};
}

std::string describe(const AudioProcessFailure& failure) {
    // One overload per alternative: std::visit does not compile if an alternative added to
    // AudioProcessFailure matches none of them.
    struct Describer {
        std::string operator()(const AudioProcessError& e) const { return e.description(); }
        std::string operator()(const PluginError& e) const { return e.description(); }
        std::string operator()(const ValidationError& e) const { return e.message; }
        std::string operator()(const foundation::Error& e) const { return e.message; }
    };
    return std::visit(Describer{}, failure);
}

}  // namespace kiv::exporter
