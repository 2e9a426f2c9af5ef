#pragma once
// One running plugin: blocks of float audio through it, its controls, its latency, and its saved
// settings as a property-list dictionary.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/plugins/plugin_world.hpp"
#include "kiv/plugins/property_list.hpp"

namespace kiv::plugins {

struct ControlPortInfo {
    std::string symbol;
    std::string name;
    bool isOutput = false;
    float minimum = 0;
    float maximum = 0;
    float defaultValue = 0;
};

// Statuses of restoreState besides the plugin's own (0 is success; the plugin's refusals are its
// positive state statuses).
constexpr int32_t kStateMalformed = -1;        // the dictionary is not one of our saved states
constexpr int32_t kStateOfAnotherPlugin = -2;  // it was saved from a different plugin

// The keys of a saved state.
namespace state_keys {
constexpr const char* kPlugin = "plugin";          // the URI of the plugin it was saved from
constexpr const char* kPorts = "ports";            // control input symbol -> value
constexpr const char* kProperties = "properties";  // key URI -> {type, value, flags}
constexpr const char* kFiles = "files";            // name inside the plugin's folder -> bytes
constexpr const char* kType = "type";
constexpr const char* kValue = "value";
constexpr const char* kFlags = "flags";
}  // namespace state_keys

class PluginInstance {
  public:
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    const PluginInfo& info() const;
    double sampleRate() const;
    uint32_t maxBlockFrames() const;
    uint32_t audioInputCount() const;
    uint32_t audioOutputCount() const;
    const std::vector<ControlPortInfo>& controls() const;

    std::optional<float> control(std::string_view symbol) const;
    // Only input controls can be set; false for any other symbol.
    bool setControl(std::string_view symbol, float value);

    // Runs one block: one pointer for each audio input and output, frames up to maxBlockFrames.
    foundation::Status process(std::span<const float* const> inputs, std::span<float* const> outputs,
                               uint32_t frames);
    // The latency the plugin reports, in frames; a plugin that has not run yet runs an empty block
    // to report it.
    uint32_t latencyFrames();

    // The current settings; none for a plugin that has neither input controls nor saved state.
    foundation::Result<std::optional<PropertyDictionary>> captureState();
    // 0 when the plugin took the settings; else kStateMalformed, kStateOfAnotherPlugin or the
    // plugin's own status.
    int32_t restoreState(const PropertyDictionary& state);

    // Instantiates the plugin afresh at another rate, carrying its settings over.
    foundation::Status changeSampleRate(double sampleRate);

    struct Impl;

  private:
    explicit PluginInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class PluginWorld;
};

}  // namespace kiv::plugins
