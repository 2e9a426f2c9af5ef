// The count-in overlay: where its panel opens, what swapping the number does, clicks on the disc, and
// that it never takes the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>

#include <chrono>
#include <cmath>

#include "kiv/recorder/panel/countdown_overlay.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/floating_panel.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using foundation::Rect;
using Screens = CountdownOverlay::Screens;

void click(QWidget& widget, QPoint at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&widget, &release);
}

TEST(CountdownOverlay, OpensInTheMiddleOfTheMainScreen) {
    const Rect main = Rect::make(1440, 0, 2560, 1415);
    const Rect first = Rect::make(0, 0, 1440, 875);
    const struct {
        const char* what;
        Screens screens;
        Rect frame;
    } cases[] = {
        {"no screens", {}, Rect::make(610, 340, 220, 220)},
        {"main screen", {main, {first, main}}, Rect::make(2610, 597.5, 220, 220)},
        {"no main screen", {std::nullopt, {first, main}}, Rect::make(610, 327.5, 220, 220)},
    };
    for (const auto& c : cases) {
        CountdownOverlay overlay([&] { return c.screens; });
        overlay.show(3, [] {});
        EXPECT_EQ(overlay.frame(), c.frame) << c.what;
        overlay.close();
    }
}

TEST(CountdownOverlay, SwapsTheNumberInOnePanelThatStaysPut) {
    Screens screens;
    CountdownOverlay overlay([&] { return screens; });
    int skips = 0;
    overlay.show(3, [&] { ++skips; });
    QWidget* panel = overlay.panel();
    ASSERT_NE(panel, nullptr);
    const QRect geometry = panel->geometry();
    EXPECT_EQ(geometry.size(), QSize(220, 220));
    // The main screen changes while the panel is open.
    screens.main = Rect::make(0, 0, 3000, 2000);
    for (int value : {2, 1}) {
        overlay.show(value, [&] { skips += 10; });
        EXPECT_EQ(overlay.panel(), panel);
        EXPECT_EQ(panel->geometry(), geometry);
        EXPECT_EQ(overlay.frame(), Rect::make(610, 340, 220, 220));
    }
    CountdownNumber* number = overlay.host();
    EXPECT_EQ(number->value(), 1);
    EXPECT_EQ(number->toolTip(), "Click to start now");
    EXPECT_EQ(number->accessibleName(), "Recording starts in 1. Click to start now.");
    // The digit change runs its course.
    EXPECT_LT(number->changeProgress(), 0.5);
    // The change lasts 0.7 s; a loaded machine may run its last frame late.
    EXPECT_TRUE(ui::processEventsUntil([&] { return number->changeProgress() == 1; }, 5s));
    // The callback given last is the one a click runs.
    click(*number, {110, 110});
    EXPECT_EQ(skips, 10);
}

TEST(CountdownOverlay, EachClickOnTheDiscSkipsOnce) {
    CountdownOverlay overlay([] { return Screens{}; });
    int skips = 0;
    overlay.show(5, [&] { ++skips; });
    CountdownNumber& number = *overlay.host();
    click(number, {110, 110});
    click(number, {110, 110});
    EXPECT_EQ(skips, 2);
    // Near the disc's edge, and in the transparent corner outside it.
    click(number, {13, 110});
    EXPECT_EQ(skips, 3);
    click(number, {12, 12});
    EXPECT_EQ(skips, 3);
}

TEST(CountdownOverlay, NeverTakesTheFocusAndStaysOutOfCaptures) {
    // Qt's offscreen platform activates every window it shows: the display's tests see the window
    // manager's side, these the panel's.
    CountdownOverlay overlay([] { return Screens{}; });
    overlay.show(3, [] {});
    QWidget& panel = *overlay.panel();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(overlay.host()->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_FALSE(panel.windowFlags().testFlag(Qt::WindowTransparentForInput));
    const ui::FloatingPanelOptions options = ui::floatingPanelOptions(panel);
    EXPECT_EQ(options.level, ui::kCountInLevel);
    EXPECT_FALSE(options.takesFocus);
    EXPECT_TRUE(options.excludedFromCapture);
}

TEST(CountdownOverlay, ClosingTwiceIsHarmlessAndTheNextShowBuildsANewPanel) {
    CountdownOverlay overlay([] { return Screens{}; });
    overlay.show(3, [] {});
    QPointer<QWidget> first = overlay.panel();
    overlay.close();
    overlay.close();
    EXPECT_EQ(overlay.panel(), nullptr);
    EXPECT_EQ(overlay.host(), nullptr);
    EXPECT_EQ(overlay.frame(), std::nullopt);
    // The main loop deletes it on its next turn; turning the loop by hand does not.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    overlay.show(2, [] {});
    ASSERT_NE(overlay.panel(), nullptr);
    EXPECT_EQ(overlay.host()->value(), 2);
    EXPECT_TRUE(overlay.panel()->isVisible());
}

TEST(CountdownOverlay, ACloseFromTheSkipCallbackLeavesTheClickUnharmed) {
    CountdownOverlay overlay([] { return Screens{}; });
    int skips = 0;
    overlay.show(3, [&] {
        ++skips;
        overlay.close();
    });
    click(*overlay.host(), {110, 110});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(skips, 1);
    EXPECT_EQ(overlay.panel(), nullptr);
}

TEST(CountdownNumber, SettlesOnADampedSpring) {
    EXPECT_EQ(CountdownNumber::springPosition(0), 0);
    // Damping 0.85 overshoots by e^(-pi * 0.85 / sqrt(1 - 0.85^2)), about 0.6 %, half a damped period
    // after the start.
    const double halfPeriod = 0.5 / 2 / std::sqrt(1 - 0.85 * 0.85);
    EXPECT_NEAR(CountdownNumber::springPosition(halfPeriod),
                1 + std::exp(-M_PI * 0.85 / std::sqrt(1 - 0.85 * 0.85)), 1e-9);
    EXPECT_LT(CountdownNumber::springPosition(0.1), 0.7);
    EXPECT_NEAR(CountdownNumber::springPosition(0.7), 1, 1e-3);
}

}  // namespace
}  // namespace kiv::recorder
