#pragma once
// The installed LV2 plugins, discovered through lilv (LV2_PATH when it is set, else the system's
// folders), each with its stable key and the facts a list of effects shows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/plugins/plugin_key.hpp"

namespace kiv::plugins {

class PluginInstance;

struct PluginInfo {
    PluginKey key;
    std::string uri;
    std::string name;          // the plugin's own name
    std::string manufacturer;  // its author, else its project's name; may be empty
    std::string version;       // "minor.micro" as the plugin declares it; may be empty
    bool hasEditor = false;    // the plugin names a user interface of its own
    uint32_t audioInputs = 0;
    uint32_t audioOutputs = 0;
};

// One thread at a time: lilv's world is not locked. Instances keep their world alive and may run
// on another thread than the one that made them.
class PluginWorld : public std::enable_shared_from_this<PluginWorld> {
  public:
    // Reads every bundle afresh; plugins that fail lilv's own checks are left out.
    static std::shared_ptr<PluginWorld> discover();
    ~PluginWorld();

    // Every plugin, in ascending URI order.
    const std::vector<PluginInfo>& plugins() const;
    const PluginInfo* find(const PluginKey& key) const;
    const PluginInfo* find(std::string_view uri) const;

    // A ready instance at the sample rate, taking blocks of up to maxBlockFrames frames. The
    // error's text is the reason, a complete sentence.
    foundation::Result<std::unique_ptr<PluginInstance>> instantiate(const PluginInfo& plugin,
                                                                    double sampleRate,
                                                                    uint32_t maxBlockFrames = 4096);

    struct Impl;

  private:
    PluginWorld();
    std::unique_ptr<Impl> impl_;
    friend class PluginInstance;
};

}  // namespace kiv::plugins
