/*
 * Brings the window around a panel to the state the panel asks for: hidden or shown, at a given
 * size, floating and draggable. The deciding is kept apart from the doing:
 * PanelConfigurator::configure compares the wanted values with facts about the window and returns
 * a plan, and PanelConfiguratorView gathers those facts and carries the plan out. The coordinator
 * carries the starting flag from one run to the next, which is how a start is told from a state
 * that merely lasts.
 */
#include "kiv/recorder/panel/window_drag_modifier.hpp"

#include <QRect>
#include <QTimer>

#include <cmath>

#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/screens.hpp"
#include "kiv/ui/window_drag.hpp"
#include "qt_rects.hpp"

namespace kiv::recorder {
namespace {

// Marks the dragger on a panel, so that WindowDragModifier::apply can tell that it is already
// there.
constexpr const char* kDraggerName = "kivWindowDragModifier";

}  // namespace

// Keeps the horizontal centre and the maxY edge. A frame with x 100, width 300 and maxY 500,
// resized to 200 by 80, gets x 250 - 100 = 150 and y 500 - 80 = 420.
foundation::Rect PanelConfigurator::reframed(const foundation::Rect& frame, foundation::Size size) {
    const double midX = frame.minX() + frame.width() / 2;
    // std::round takes halves away from zero.
    return foundation::Rect::make(std::round(midX - size.width * 0.5), frame.maxY() - size.height, size.width,
                                  size.height);
}

PanelConfigurator::Plan PanelConfigurator::configure(Coordinator& coordinator,
                                                     const std::optional<PanelWindowFacts>& window) const {
    Plan plan;
    // Returns before touching the coordinator, so a start requested while there is no window still
    // counts as new once there is one.
    if (!window) return plan;
    const bool justStarted = starting && !coordinator.starting;
    // Stored ahead of the hidden case: a start that arrives while hidden is used up and does not
    // count as new when the panel returns.
    coordinator.starting = starting;
    if (hidden) {
        plan.orderOut = true;
        return plan;
    }
    plan.applySettings = true;
    const foundation::Rect& frame = window->frame;
    // A window that already has the right size keeps its place, except on a start.
    if (frame.width() != size.width || frame.height() != size.height || justStarted) {
        plan.frame = reframed(frame, size);
    }
    plan.orderFront = justStarted || !window->visible;
    return plan;
}

PanelConfiguratorView::PanelConfiguratorView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
}

void PanelConfiguratorView::configure(const PanelConfigurator& values) {
    // After the panel's own update has finished; the view's lifetime bounds the call.
    QTimer::singleShot(0, this, [this, values] { run(values); });
}

void PanelConfiguratorView::run(const PanelConfigurator& values) {
    // A widget without a parent is its own window: the view is not in a panel's window (yet).
    QWidget* window = parentWidget() ? this->window() : nullptr;
    const ui::GlobalCoordinates coordinates = ui::qtScreenCoordinates();
    std::optional<PanelWindowFacts> facts;
    if (window) facts = PanelWindowFacts{coordinates.fromQt(rectOf(window->geometry())), window->isVisible()};
    const PanelConfigurator::Plan plan = values.configure(coordinator_, facts);
    if (!window) return;
    if (plan.orderOut) {
        window->hide();
        return;
    }
    if (plan.applySettings) applyPanelWindowSettings(*window);
    if (plan.frame) window->setGeometry(qtRect(coordinates.toQt(*plan.frame)));
    if (plan.orderFront) {
        // The attribute is on just for this show, so the panel does not take the focus from the
        // application in use; the earlier value is put back afterwards.
        const bool activates = !window->testAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_ShowWithoutActivating, true);
        window->show();
        window->raise();
        window->setAttribute(Qt::WA_ShowWithoutActivating, !activates);
    }
}

void applyPanelWindowSettings(QWidget& window) {
    ui::makeFloatingPanel(window, {.level = ui::kFloatingWindowLevel, .onAllDesktops = true});
    WindowDragModifier::apply(window);
}

void WindowDragModifier::apply(QWidget& panel) {
    // The settings are applied on each run that is not hidden, so a second dragger must be
    // prevented here. The search covers direct children only, so the dragger has to be one.
    if (panel.findChild<QObject*>(QLatin1String(kDraggerName), Qt::FindDirectChildrenOnly)) return;
    auto* dragger = new ui::WindowDragger(panel);
    dragger->setObjectName(QLatin1String(kDraggerName));
}

}  // namespace kiv::recorder
