/*
 * Makes an instance of the effect a reference names: looks the plugin up by key, instantiates it,
 * then restores its saved state if there is one. The first step to fail ends the load with its own
 * error.
 */
#include "kiv/exporter/effects/plugin_loader.hpp"

#include "kiv/exporter/effects/effect_catalogue.hpp"
#include "kiv/exporter/effects/plugin_state.hpp"

namespace kiv::exporter {

foundation::Expected<LoadedPlugin, PluginLoadError> PluginLoader::load(const EffectReference& reference) {
    auto world = plugins::PluginWorld::discover();
    return load(reference, *world);
}

foundation::Expected<LoadedPlugin, PluginLoadError> PluginLoader::load(const EffectReference& reference,
                                                          plugins::PluginWorld& world) {
    const plugins::PluginKey key{reference.key.type, reference.key.subtype, reference.key.manufacturer};
    const plugins::PluginInfo* info = world.find(key);
    if (!info) return PluginLoadError{PluginError::notInstalled(reference.key)};
    const std::string displayName = EffectCatalogue::displayName(*info);

    auto unit = world.instantiate(*info, kLoadSampleRate, kMaxBlockFrames);
    if (!unit) return PluginLoadError{PluginError::failedToLoad(displayName, unit.error().message)};
    // The state can only go into an existing instance; if it is refused, the load fails rather
    // than returning the effect with other settings.
    if (reference.state) {
        auto applied = PluginState::apply(*reference.state, *unit.value(), displayName);
        if (!applied) return applied.error();
    }
    // The display name carries the manufacturer for messages, while the plain name titles the
    // editor window.
    return LoadedPlugin{std::move(unit.value()), displayName, info->name, false};
}

}  // namespace kiv::exporter
