#pragma once
// What turns the control panel's window into a floating, borderless, draggable panel sized to the
// face it shows: the configurator, a step from the panel's values to what is done to the window,
// bound to the window through an invisible widget behind the panel's content; and the drag of the
// window by the panel's background.
#include <optional>

#include <QWidget>

#include "kiv/foundation/geometry.hpp"

namespace kiv::recorder {

// The window as the configurator finds it. Frames are in the panels' global coordinates (origin at
// the bottom-left corner of the first screen, y up).
struct PanelWindowFacts {
    foundation::Rect frame;
    bool visible = false;
};

struct PanelConfigurator {
    // The size the window must have, in points.
    foundation::Size size;
    // The window must be ordered out.
    bool hidden = false;
    // A take's count-in is running.
    bool starting = false;

    // One per configurator on screen: the `starting` of the last configuration that found a window,
    // so the rising edge of `starting` is seen once per count-in.
    struct Coordinator {
        bool starting = false;
    };

    // What one configuration does to the window.
    struct Plan {
        bool orderOut = false;
        // Transparent, shadowless, borderless, floating on every desktop, movable by its background.
        bool applySettings = false;
        std::optional<foundation::Rect> frame;
        // Brought to the front without activating the application.
        bool orderFront = false;
        bool operator==(const Plan&) const = default;
    };

    // Without a window nothing happens, not even to the coordinator.
    Plan configure(Coordinator& coordinator, const std::optional<PanelWindowFacts>& window) const;

    // `frame` resized to `size` keeping its top edge and horizontal centre: x rounded to a whole
    // point (halves away from zero), y not rounded.
    static foundation::Rect reframed(const foundation::Rect& frame, foundation::Size size);
};

// The configurator on a window: an invisible widget placed in the panel, whose window it configures
// on a later turn of the main loop after each update, once per update and in order, each with the
// values of its own update. Main thread.
class PanelConfiguratorView : public QWidget {
  public:
    explicit PanelConfiguratorView(QWidget* parent = nullptr);

    // Schedules a configuration with these values; returns at once.
    void configure(const PanelConfigurator& values);

    const PanelConfigurator::Coordinator& coordinator() const { return coordinator_; }

  private:
    void run(const PanelConfigurator& values);

    PanelConfigurator::Coordinator coordinator_;
};

// What a configuration's `applySettings` does to the window. The panel's own window has them before
// it is first shown: a shown window whose kind of window changes is made anew on X11, so a window
// found on the display before the first configuration would be gone a moment later.
void applyPanelWindowSettings(QWidget& window);

// Lets the user move the panel's window by dragging the panel; its controls keep their own clicks.
struct WindowDragModifier {
    // Once per widget; applying it again changes nothing.
    static void apply(QWidget& panel);
};

}  // namespace kiv::recorder
