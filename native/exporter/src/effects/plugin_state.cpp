/*
 * Carries an effect's settings between a plugin instance and base64 text. Capturing goes from the
 * instance to a dictionary, a binary property list and then text; restoring takes the same steps
 * backwards. In between, the state is held as property-list bytes, which are decoded once to check
 * them and again when they are applied.
 */
#include "kiv/exporter/effects/plugin_state.hpp"

#include "kiv/foundation/base64.hpp"
#include "kiv/plugins/plugin_instance.hpp"

namespace kiv::exporter {

Validated<std::vector<uint8_t>> PluginState::dataFromBase64(std::string_view text, std::string_view field) {
    auto bytes = foundation::base64Decode(text);
    if (!bytes) return ValidationError{std::string(field) + " is not valid base64."};
    // The decoded dictionary is dropped here: this step just refuses a bad state early, naming the
    // field, before any plugin is loaded.
    if (auto checked = dictionary(*bytes, field); !checked) return checked.error();
    return std::move(*bytes);
}

Validated<plugins::PropertyDictionary> PluginState::dictionary(std::span<const uint8_t> bytes,
                                                               std::string_view field) {
    auto decoded = plugins::decodePropertyList(bytes);
    // Keys of a property-list dictionary are always texts, so the top level's kind is the one check.
    if (decoded.ok()) {
        if (auto* top = std::get_if<plugins::PropertyDictionary>(&decoded->value)) return std::move(*top);
    }
    return ValidationError{std::string(field) + " is not an Audio Unit state (a property-list dictionary)."};
}

foundation::Expected<void, PluginLoadError> PluginState::apply(std::span<const uint8_t> bytes,
                                                               plugins::PluginInstance& unit,
                                                               const std::string& name) {
    auto state = dictionary(bytes, "state");
    if (!state) return PluginLoadError{state.error()};
    // Zero means the instance took the state; any other value is reported with the effect's name.
    const int32_t status = unit.restoreState(*state);
    if (status != 0) return PluginLoadError{PluginError::stateRejected(name, status)};
    return {};
}

foundation::Result<std::optional<std::string>> PluginState::capture(plugins::PluginInstance& unit) {
    auto state = unit.captureState();
    if (!state) return state.error();
    // An instance without a state is a success with an empty optional, so callers can tell it from
    // a failed capture.
    if (!state->has_value()) return std::optional<std::string>{};
    auto text = encode(**state);
    if (!text) return text.error();
    return std::optional<std::string>(std::move(text.value()));
}

foundation::Result<std::string> PluginState::encode(const plugins::PropertyDictionary& dictionary) {
    auto bytes = plugins::encodeBinaryPropertyList(dictionary);
    if (!bytes) return bytes.error();
    return foundation::base64Encode(std::span<const uint8_t>(*bytes));
}

}  // namespace kiv::exporter
