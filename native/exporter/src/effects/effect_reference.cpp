/*
 * Turns an effect received on the wire into a checked reference, looking at the key's form, then
 * its type, then the saved state; the first failure is returned with the path of the field at
 * fault.
 */
#include "kiv/exporter/effects/effect_reference.hpp"

#include "kiv/exporter/effects/plugin_state.hpp"

namespace kiv::exporter {

Validated<EffectReference> EffectReference::fromWire(const WireEffect& wire, std::string_view field) {
    const std::string path(field);
    const auto key = EffectKey::fromString(wire.key);
    if (!key) {
        return ValidationError{path + ".key \"" + wire.key +
                               "\" is not three four-character codes, type/subtype/manufacturer, like "
                               "\"aufx/nbeq/appl\"."};
    }
    if (!key->isEffect()) {
        return ValidationError{path + ".key " + key->description() +
                               " is not an audio effect; only aufx and aumf units can be used."};
    }
    // A missing state and an empty one mean the same: the effect loads with nothing restored.
    if (!wire.state || wire.state->empty()) return EffectReference{*key, std::nullopt};
    auto bytes = PluginState::dataFromBase64(*wire.state, path + ".state");
    if (!bytes) return bytes.error();
    return EffectReference{*key, std::move(bytes.value())};
}

}  // namespace kiv::exporter
