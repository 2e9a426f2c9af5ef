#pragma once
// The editors an effect's window can show: the plugin's own X11 interface when it has one that
// answers in time, else a generic editor of our own over the plugin's input controls.
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/exporter/Effects/plugin_loader.hpp"
#include "kiv/plugins/plugin_ui.hpp"
#include "kiv/ui/task.hpp"

class QScrollArea;

namespace kiv::exporter {

// What an editor window shows: a view, and whether the view sets its own size (a plugin's own
// interface, which the window follows) or takes the window's (the generic editor).
struct EditorContent {
    std::unique_ptr<QWidget> view;
    bool sizesItself = false;
};

// A plugin's own interface, embedded in a native child window of ours.
class PluginUiView : public QWidget {
  public:
    PluginUiView();
    ~PluginUiView() override;

    // The plugin's interface inside this view; ticks keep it alive from now on.
    void attach(std::unique_ptr<plugins::X11PluginUi> ui);
    plugins::X11PluginUi* ui() const { return ui_.get(); }

    // Called on the main loop when the interface takes another size, and when it asks to be closed.
    void setOnResized(std::function<void(QSize)> onResized) { onResized_ = std::move(onResized); }
    void setOnCloseRequested(std::function<void()> onCloseRequested) {
        onCloseRequested_ = std::move(onCloseRequested);
    }

    // Stops the ticks and closes the interface, while this view's window still exists.
    void shutDown();

  private:
    void tick();

    std::unique_ptr<plugins::X11PluginUi> ui_;
    int timerId_ = 0;
    std::optional<plugins::UiSize> lastSize_;
    std::function<void(QSize)> onResized_;
    std::function<void()> onCloseRequested_;

  protected:
    void timerEvent(QTimerEvent* event) override;
};

// Our own editor over a plugin's input controls: a slider for each continuous or integer control,
// a check box for each toggle, a menu for each enumeration; every change goes to the plugin at once.
class GenericPluginView : public QWidget {
  public:
    GenericPluginView(plugins::PluginInstance& unit, const std::vector<plugins::EditorControl>& controls);
};

namespace PluginViewFactory {

constexpr std::chrono::milliseconds interfaceWait{10000};
// A taller generic editor scrolls, in a view of this height.
constexpr int genericViewHeightLimit = 640;
// Room for the vertical scroll bar beside a scrolling generic editor.
constexpr int scrollViewExtraWidth = 16;

// The plugin's own interface when it answers within `wait`, else the generic editor. Main thread;
// never fails. `plugin` must outlive the content.
ui::Task<EditorContent> content(LoadedPlugin& plugin, plugins::EditorDescription description,
                                std::chrono::milliseconds wait = interfaceWait);

// The generic editor, in a scroll view when it is taller than the limit.
EditorContent genericContent(plugins::PluginInstance& unit,
                             const std::vector<plugins::EditorControl>& controls);

}  // namespace PluginViewFactory

}  // namespace kiv::exporter
