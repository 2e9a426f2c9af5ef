#pragma once
// Loads the plugin an effect reference names, with its saved state applied.
#include <memory>
#include <string>

#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/exporter/effects/plugin_error.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/plugins/plugin_instance.hpp"

namespace kiv::exporter {

struct LoadedPlugin {
    // Instantiated at PluginLoader::loadSampleRate; whoever renders moves it to its own rate with
    // changeSampleRate, which carries the settings over.
    std::unique_ptr<plugins::PluginInstance> unit;
    std::string displayName;  // maker and name, for every error text and log line about the unit
    std::string name;         // the name alone, the editor window's title
    bool isVersion3 = false;  // never set for the plugins of this platform; kept for the editor's choice
};

struct PluginLoader {
    PluginLoader() = delete;

    static constexpr double kLoadSampleRate = 48000;
    static constexpr uint32_t kMaxBlockFrames = 4096;

    // Finds the plugin among those installed now, instantiates it and applies the reference's state.
    static foundation::Expected<LoadedPlugin, PluginLoadError> load(const EffectReference& reference);
    // The same within a world already discovered (a chain loads all its effects from one).
    static foundation::Expected<LoadedPlugin, PluginLoadError> load(const EffectReference& reference,
                                                                    plugins::PluginWorld& world);
};

}  // namespace kiv::exporter
