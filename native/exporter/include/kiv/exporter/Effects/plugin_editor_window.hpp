#pragma once
// One effect's editor window. It keeps the plugin alive, and when the user closes it, reads the
// plugin's state at that moment, lets go of the editor and reports the state once.
#include <QSize>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/exporter/Effects/plugin_editor_views.hpp"
#include "kiv/exporter/Effects/plugin_loader.hpp"
#include "kiv/foundation/result.hpp"

class QWidget;

namespace kiv::exporter {

class PluginEditorWindow {
  public:
    // The state at closing as base64 text, none for a plugin without state, or why it could not be read.
    using CloseResult = foundation::Result<std::optional<std::string>>;

    // Used when an editor reports a width or height below 1.
    static constexpr QSize fallbackContentSize{640, 420};

    // How the state is read at closing; tests put a failing reader in its place.
    using StateReader = std::function<CloseResult(plugins::PluginInstance&)>;

    // Builds the window, not yet shown. Main thread.
    PluginEditorWindow(LoadedPlugin plugin, EditorContent content, std::function<void(CloseResult)> onClose,
                       StateReader readState = {});
    ~PluginEditorWindow();
    PluginEditorWindow(const PluginEditorWindow&) = delete;
    PluginEditorWindow& operator=(const PluginEditorWindow&) = delete;

    QWidget& window();
    QWidget& view() { return *view_; }
    LoadedPlugin& plugin() { return plugin_; }

    // The window's close handler: the state is read while the editor is still attached, then the
    // editor is let go, then onClose is called. Only the first call does anything.
    void windowWillClose();

    class Widget;

  private:
    void pluginViewResized(QSize size);

    LoadedPlugin plugin_;  // first, so that it outlives the window and the editor in it
    std::unique_ptr<Widget> window_;
    QWidget* view_ = nullptr;  // owned by the window
    std::function<void(CloseResult)> onClose_;
    StateReader readState_;
    bool closed_ = false;
};

}  // namespace kiv::exporter
