#pragma once
// One effect's editor window: the plugin's own X11 interface when it has one that answers in time,
// else a generic editor of ours over the plugin's input controls. The window keeps the plugin alive,
// and when the user closes it, reads the plugin's state at that moment, lets go of the editor and
// reports the state once. Main thread only, like every window.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/plugins/plugin_instance.hpp"
#include "kiv/plugins/plugin_ui.hpp"

class QWidget;

namespace kiv::plugins {

// What the window shows.
enum class EditorView { pluginInterface, generic, scrollingGeneric };

class PluginEditorWindow {
  public:
    // The state at closing (as text of the caller's choice), none for a plugin without state, or
    // why it could not be read.
    using CloseResult = foundation::Result<std::optional<std::string>>;
    using StateReader = std::function<CloseResult(PluginInstance&)>;

    // How long the plugin's own interface may take to show its window or tell its size.
    static constexpr std::chrono::milliseconds kInterfaceWait{10000};
    // Used when an editor reports a width or height below 1.
    static constexpr UiSize kFallbackContentSize{640, 420};
    // A taller generic editor scrolls, in a view of this height.
    static constexpr int kGenericViewHeightLimit = 640;
    // Room for the vertical scroll bar beside a scrolling generic editor.
    static constexpr int kScrollViewExtraWidth = 16;

    struct Options {
        std::string title;
        // Reads the state at closing; without one the state is none.
        StateReader readState;
        std::chrono::milliseconds interfaceWait = kInterfaceWait;
        // Called once, when the user (or the interface) closes the window.
        std::function<void(CloseResult)> onClose;
    };

    // Builds the window for the plugin, not yet shown, and hands it to `opened` on a later turn of
    // the main loop: with the plugin's own interface when it answers within the wait, else with the
    // generic editor. Never fails.
    static void open(std::unique_ptr<PluginInstance> unit, EditorDescription description, Options options,
                     std::function<void(std::unique_ptr<PluginEditorWindow>)> opened);

    ~PluginEditorWindow();
    PluginEditorWindow(const PluginEditorWindow&) = delete;
    PluginEditorWindow& operator=(const PluginEditorWindow&) = delete;

    // Shows the window centred on the primary screen, on top of the others and active.
    void present();
    // Closes the window as the user would.
    void close();

    PluginInstance& unit() { return *unit_; }
    std::string title() const;
    EditorView view() const { return view_; }
    UiSize size() const;
    // True when the plugin's own interface sets the size and the user cannot change it.
    bool hasFixedSize() const;
    // True once the window is on the screen.
    bool isExposed() const;

    // The window and the view inside it, for code that embeds or inspects them with the toolkit.
    QWidget& widget();
    QWidget& viewWidget();

    // The window's close handler: the state is read while the editor is still attached, then the
    // editor is let go, then onClose is called. Only the first call does anything.
    void windowWillClose();

    struct Impl;

  private:
    PluginEditorWindow(std::unique_ptr<PluginInstance> unit, EditorView view, Options options);

    std::unique_ptr<PluginInstance> unit_;  // first, so that it outlives the window and the editor in it
    EditorView view_;
    Options options_;
    std::unique_ptr<Impl> impl_;
    bool closed_ = false;
};

}  // namespace kiv::plugins
