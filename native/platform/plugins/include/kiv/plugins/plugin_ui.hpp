#pragma once
// What an editor window needs of a plugin: how to draw a control for each of its input controls,
// and the plugin's own X11 user interface, hosted inside a window the caller gives.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/plugins/plugin_world.hpp"

namespace kiv::plugins {

class PluginInstance;

struct EditorControl {
    enum class Kind { continuous, integer, toggle, enumeration };

    uint32_t portIndex = 0;
    std::string symbol;
    std::string name;
    Kind kind = Kind::continuous;
    bool logarithmic = false;
    float minimum = 0;
    float maximum = 1;
    float defaultValue = 0;
    // The labelled values of an enumeration, in ascending value order.
    std::vector<std::pair<float, std::string>> choices;
};

struct X11UiInfo {
    std::string uri;
    std::filesystem::path binary;
    std::filesystem::path bundle;
    std::vector<std::string> requiredFeatures;
};

struct EditorDescription {
    std::vector<EditorControl> controls;  // input controls, in port order
    std::optional<X11UiInfo> x11Ui;       // the first X11 user interface the plugin names
};

// Reads afresh, in a lilv world of its own, what the installed plugin declares about its controls
// and its user interfaces. Any thread; fails only when the plugin is no longer installed.
foundation::Result<EditorDescription> describeEditor(const PluginInfo& plugin);

struct UiSize {
    int width = 0;
    int height = 0;
    bool operator==(const UiSize&) const = default;
};

// A plugin's own X11 user interface, embedded as a child of the parent window. Main thread only,
// like the windows it lives in. The instance must outlive it.
class X11PluginUi {
  public:
    // Loads the interface's library and instantiates it inside `parentWindow` (an X11 window id
    // that must already exist on the server). The error's text is the reason, a complete sentence.
    static foundation::Result<std::unique_ptr<X11PluginUi>> open(const X11UiInfo& ui,
                                                                 PluginInstance& instance,
                                                                 std::vector<EditorControl> controls,
                                                                 unsigned long parentWindow);
    ~X11PluginUi();
    X11PluginUi(const X11PluginUi&) = delete;
    X11PluginUi& operator=(const X11PluginUi&) = delete;

    // The interface's own window.
    unsigned long widget() const;

    // Lets the interface handle its events; to be called often (a few dozen times a second). False
    // once the interface has asked to be closed.
    bool idle();

    // True once the interface has shown its window or told its size: it is ready to be shown.
    bool hasAnswered();

    // The size the interface asked for last, else the size of its window; none while its window
    // cannot be read.
    std::optional<UiSize> size();

    // Tells the interface a control's value changed elsewhere.
    void controlChanged(std::string_view symbol, float value);

    struct Impl;

  private:
    explicit X11PluginUi(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::plugins
