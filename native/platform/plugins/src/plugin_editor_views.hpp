#pragma once
// The views an effect's editor window can show: the plugin's own X11 interface, embedded in a native
// child window of ours, or a generic editor of our own over the plugin's input controls.
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/plugins/plugin_editor_window.hpp"
#include "kiv/plugins/plugin_ui.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::plugins {

// What an editor window shows: a view, and which kind it is. The plugin's own interface sets its
// own size, which the window follows; a generic editor takes the window's.
struct EditorContent {
    std::unique_ptr<QWidget> view;
    EditorView kind = EditorView::generic;

    bool sizesItself() const { return kind == EditorView::pluginInterface; }
};

// A plugin's own interface, embedded in a native child window of ours.
class PluginUiView : public QWidget {
  public:
    PluginUiView();
    ~PluginUiView() override;

    // The plugin's interface inside this view; ticks keep it alive from now on.
    void attach(std::unique_ptr<X11PluginUi> ui);
    X11PluginUi* ui() const { return ui_.get(); }

    // Called on the main loop when the interface takes another size, and when it asks to be closed.
    void setOnResized(std::function<void(QSize)> onResized) { onResized_ = std::move(onResized); }
    void setOnCloseRequested(std::function<void()> onCloseRequested) {
        onCloseRequested_ = std::move(onCloseRequested);
    }

    // Stops the ticks and closes the interface, while this view's window still exists.
    void shutDown();

  protected:
    void timerEvent(QTimerEvent* event) override;

  private:
    void tick();

    std::unique_ptr<X11PluginUi> ui_;
    int timerId_ = 0;
    std::optional<UiSize> lastSize_;
    std::function<void(QSize)> onResized_;
    std::function<void()> onCloseRequested_;
};

// Our own editor over a plugin's input controls: a slider for each continuous or integer control,
// a check box for each toggle, a menu for each enumeration; every change goes to the plugin at once.
class GenericPluginView : public QWidget {
  public:
    GenericPluginView(PluginInstance& unit, const std::vector<EditorControl>& controls);
};

// The plugin's own interface when it answers within `wait`, else the generic editor. Main thread;
// never fails. `unit` must outlive the content.
ui::Task<EditorContent> editorContent(PluginInstance& unit, EditorDescription description,
                                      std::chrono::milliseconds wait);

// The generic editor, in a scroll view when it is taller than the limit.
EditorContent genericContent(PluginInstance& unit, const std::vector<EditorControl>& controls);

}  // namespace kiv::plugins
