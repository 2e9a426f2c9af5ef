// The panel window's configuration: the step from the panel's values to what is done to the window,
// and the same on a real window through the invisible view.
#include <gtest/gtest.h>

#include <QApplication>

#include "kiv/recorder/panel/window_drag_modifier.hpp"
#include "kiv/ui/floating_panel.hpp"

namespace kiv::recorder {
namespace {

using foundation::Rect;
using foundation::Size;
using Plan = PanelConfigurator::Plan;

// Each case gives the values as size, hidden and starting, then the flag remembered from the last
// update, the window's frame and visibility, the expected plan, and the flag afterwards. Y grows
// upwards in these frames, so the top edge is maxY. Growing from 418 by 68 to 470 by 132 gives y =
// 868 - 132 = 736 and x = 309 - 235 = 74.
TEST(PanelConfigurator, StepsFromTheValuesToWhatIsDoneToTheWindow) {
    struct Case {
        const char* what;
        PanelConfigurator values;
        bool coordinatorStarting;
        PanelWindowFacts window;
        Plan expected;
        bool coordinatorAfter;
    };
    // A new frame comes from a changed size or from starting turning true, and its origin is
    // rounded: 100.5 becomes 101. The window is brought to the front when it was not visible or
    // when starting turns true. Hiding overrides both, with no settings and no frame, yet the
    // starting flag is still stored.
    const Case cases[] = {
        {"grows keeping its top edge and centre",
         {{470, 132}, false, false},
         false,
         {Rect::make(100, 800, 418, 68), true},
         {false, true, Rect::make(74, 736, 470, 132), false},
         false},
        {"a half point rounds away from zero",
         {{399.5, 100}, false, true},
         false,
         {Rect::make(100.5, 0, 399.5, 100), true},
         {false, true, Rect::make(101, 0, 399.5, 100), true},
         true},
        {"the same size leaves a dragged window where it is",
         {{418, 68}, false, false},
         false,
         {Rect::make(612, 233, 418, 68), true},
         {false, true, std::nullopt, false},
         false},
        {"still starting: no new frame",
         {{418, 68}, false, true},
         true,
         {Rect::make(612.5, 233, 418, 68), true},
         {false, true, std::nullopt, false},
         true},
        {"starting re-frames and brings a visible window to the front",
         {{418, 68}, false, true},
         false,
         {Rect::make(612.5, 233, 418, 68), true},
         {false, true, Rect::make(613, 233, 418, 68), true},
         true},
        {"an ordered-out window comes back",
         {{418, 68}, false, false},
         false,
         {Rect::make(10, 10, 418, 68), false},
         {false, true, std::nullopt, true},
         false},
        {"hidden orders out and still records starting",
         {{470, 132}, true, true},
         false,
         {Rect::make(100, 800, 418, 68), true},
         {true, false, std::nullopt, false},
         true},
    };
    for (const Case& c : cases) {
        // A fresh coordinator for each case keeps the flag of one case out of the next. The call
        // to configure compares this flag with the new value and then overwrites it.
        PanelConfigurator::Coordinator coordinator{c.coordinatorStarting};
        const Plan plan = c.values.configure(coordinator, c.window);
        EXPECT_EQ(plan.orderOut, c.expected.orderOut) << c.what;
        EXPECT_EQ(plan.applySettings, c.expected.applySettings) << c.what;
        EXPECT_EQ(plan.frame, c.expected.frame) << c.what;
        EXPECT_EQ(plan.orderFront, c.expected.orderFront) << c.what;
        EXPECT_EQ(coordinator.starting, c.coordinatorAfter) << c.what;
    }
    // The grown window keeps its top edge (868) and its centre (309).
    const Rect grown = PanelConfigurator::reframed(Rect::make(100, 800, 418, 68), {470, 132});
    EXPECT_EQ(grown.maxY(), 868);
    EXPECT_EQ(grown.minX() + grown.width() / 2, 309);
}

// Starting acts on its change from false to true. If the call without a window stored the flag,
// the next call would see no change, and the window would be neither framed nor brought forward.
TEST(PanelConfigurator, WithoutAWindowNothingHappensSoTheRisingEdgeIsSeenLater) {
    const PanelConfigurator starting{{418, 68}, false, true};
    PanelConfigurator::Coordinator coordinator;
    EXPECT_EQ(starting.configure(coordinator, std::nullopt), Plan{});
    EXPECT_FALSE(coordinator.starting);
    // The window is visible and already has the wanted size, so both the frame and the move to the
    // front can come only from the change in starting.
    const Plan plan = starting.configure(coordinator, PanelWindowFacts{Rect::make(0, 0, 418, 68), true});
    EXPECT_TRUE(plan.orderFront);
    EXPECT_TRUE(plan.frame.has_value());
    EXPECT_TRUE(coordinator.starting);
}

TEST(PanelConfiguratorView, ConfiguresItsWindowAfterEachUpdate) {
    QWidget window;
    // The parent widget owns the view and deletes it, so the test does not.
    auto* view = new PanelConfiguratorView(&window);
    // The centre is 100 + 209 = 309, so a width of 470 puts the left edge at 309 - 235 = 74. Qt
    // measures y downwards, so keeping the top edge means keeping y at 50.
    window.setGeometry(100, 50, 418, 68);

    view->configure({{470, 132}, false, false});
    EXPECT_FALSE(window.isVisible());  // deferred to a later turn of the main loop
    QApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.geometry(), QRect(74, 50, 470, 132));  // the top edge stays in Qt's coordinates too
    EXPECT_TRUE(ui::isFloatingPanel(window));
    EXPECT_EQ(ui::floatingPanelOptions(window).level, ui::kFloatingWindowLevel);
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));

    // The user drags the panel away; a later update of the same size leaves it there but undoes a
    // change made to the window elsewhere.
    window.move(300, 200);
    // Qt hides a widget when its window flags change. The visibility check below therefore also
    // shows that the update brought the window back.
    window.setWindowFlag(Qt::FramelessWindowHint, false);
    view->configure({{470, 132}, false, false});
    QApplication::processEvents();
    EXPECT_EQ(window.pos(), QPoint(300, 200));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window.isVisible());

    // Several updates in a row run in order, each with its own values.
    view->configure({{470, 132}, true, true});
    view->configure({{470, 132}, false, true});
    // Neither update has run yet, since both wait for the main loop to turn.
    EXPECT_FALSE(view->coordinator().starting);
    QApplication::processEvents();
    EXPECT_TRUE(view->coordinator().starting);
    EXPECT_TRUE(window.isVisible());
}

// A view without a parent has no window to configure. The deferred step must then leave the flag
// false although starting was asked for, and must not turn the view itself into a floating panel
// or show it.
TEST(PanelConfiguratorView, DoesNothingOutsideAWindow) {
    PanelConfiguratorView view;
    view.configure({{470, 132}, false, true});
    QApplication::processEvents();
    EXPECT_FALSE(view.coordinator().starting);
    EXPECT_FALSE(ui::isFloatingPanel(view));
    EXPECT_FALSE(view.isVisible());
}

}  // namespace
}  // namespace kiv::recorder
