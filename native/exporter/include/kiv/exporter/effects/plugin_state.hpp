#pragma once
// The saved-state format of an effect: its full settings as a property-list dictionary, written as
// a binary property list in standard base64 on one line. Read back from any property-list format
// whose top level is a dictionary.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/exporter/effects/plugin_error.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/plugins/property_list.hpp"

namespace kiv::plugins {
class PluginInstance;
}

namespace kiv::exporter {

struct PluginState {
    PluginState() = delete;

    // Base64 text to state bytes that hold a property-list dictionary; field names the text in messages.
    static Validated<std::vector<uint8_t>> dataFromBase64(std::string_view text, std::string_view field);

    // State bytes to their dictionary.
    static Validated<plugins::PropertyDictionary> dictionary(std::span<const uint8_t> bytes,
                                                             std::string_view field);

    // Gives the state to a loaded plugin; a state the plugin refuses is stateRejected with its status.
    static foundation::Expected<void, PluginLoadError> apply(std::span<const uint8_t> bytes,
                                                             plugins::PluginInstance& unit,
                                                             const std::string& name);

    // The plugin's current full state as base64 text, or none when it has none.
    static foundation::Result<std::optional<std::string>> capture(plugins::PluginInstance& unit);

    // A state dictionary as base64 text.
    static foundation::Result<std::string> encode(const plugins::PropertyDictionary& dictionary);
};

}  // namespace kiv::exporter
