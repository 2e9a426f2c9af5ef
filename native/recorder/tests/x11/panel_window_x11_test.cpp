// The recorder's own window on the display, as the program builds it: a setting label that changes
// its value and a menu opened from the panel, read back from pictures of the screen.
#include <gtest/gtest.h>

#include <QImage>
#include <QMenu>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "../support/panel_rig.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/recorder/panel/recorder_view_menus.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/recorder_app.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

// Shows the recorder's window on the display and judges it by its native window and by pictures of
// the screen. SetUp shows the window, notes its native id at once and waits until the view exists,
// the window is exposed and its width is no longer the starting one. The tests then change
// settings through the model or click with xdotool, let events run so that repaints reach the
// screen, and compare pixels. The comparison takes the largest gap on one channel: (10, 20, 30)
// against (12, 20, 25) gives 5.
int difference(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

class PanelWindowX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        // The window gets a function that makes the model, not the model itself. The function
        // captures the fixture, so the fixture's folder and desktop have to exist whenever it is
        // called.
        window_ = std::make_unique<RecorderWindow>(
            [this] {
                MainRecorderModel::Services services = rig::quietServices(
                    desktop_.scheduler, foundation::SettingsStore(dir_.file("defaults.json")));
                services.screens = &desktop_.screens;
                services.pointer = &desktop_.pointer;
                return std::make_unique<MainRecorderModel>(dir_.file("takes"), RecorderLaunchOptions{},
                                                           rig::panelEngines(desktop_.desktop()),
                                                           std::move(services));
            },
            lifecycle_, [] {});
        window_->show();
        // Read straight after show(), before the events below are processed, so that a native
        // window replaced later would show up as a different id.
        shownAs_ = window_->windowHandle()->winId();
        ASSERT_TRUE(ui::processEventsUntil(
            [&] {
                // Searched anew on each turn, since the view may not have been built yet.
                view_ = window_->findChild<RecorderView*>();
                return view_ && window_->windowHandle()->isExposed() &&
                       window_->width() != RecorderWindow::kWidth;
            },
            10s));
        ui::processEventsFor(300ms);
    }

    void TearDown() override {
        // The window goes first, and the events its closing leaves behind are handled while the
        // desktop and the lifecycle still exist.
        window_.reset();
        ui::processEventsFor(50ms);
    }

    // Returns a null image when no picture could be taken, so callers check isNull() before
    // reading pixels.
    QImage screenPicture(const char* name) {
        const auto file = dir_.file(name);
        if (!ui::saveScreenPicture(file)) return {};
        return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
    }

    testsupport::TempDir dir_;
    rig::DisplayDesktop desktop_;
    RecorderLifecycle lifecycle_;
    std::unique_ptr<RecorderWindow> window_;
    // A child of window_, not owned here; it is gone once TearDown resets the window.
    RecorderView* view_ = nullptr;
    WId shownAs_ = 0;
};

// A window found on the display as the panel appears is the panel: the native window is made once,
// already a floating panel, not replaced when the panel's first configuration makes it one.
TEST_F(PanelWindowX11, ThePanelIsShownAsTheFloatingPanelItStays) {
    EXPECT_EQ(window_->windowHandle()->winId(), shownAs_);
    EXPECT_TRUE(ui::isFloatingPanel(*window_));
    EXPECT_TRUE(window_->windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST_F(PanelWindowX11, ASettingLabelThatChangesShowsOnlyItsNewValue) {
    PanelMenuButton& quality = *view_->setupRow().quality;
    const SettingLabel& label = quality.settingLabel();
    // The longer value is shown first and given time to be painted, so that anything left of it
    // would lie in the gap beside the shorter "4K" value.
    window_->model()->setScreenQuality(ScreenQuality::fullHD);
    ASSERT_TRUE(
        ui::processEventsUntil([&] { return label.value() == QString::fromUtf8("1080p \u00b7 30 fps"); }));
    ui::processEventsFor(300ms);
    window_->model()->setScreenQuality(ScreenQuality::uhd4K);
    ASSERT_TRUE(
        ui::processEventsUntil([&] { return label.value() == QString::fromUtf8("4K \u00b7 30 fps"); }));
    ui::processEventsFor(300ms);

    // Between the end of the shorter value and the chevron only the label's fill shows, where the
    // longer value stood before.
    const QImage screen = screenPicture("label.png");
    ASSERT_FALSE(screen.isNull());
    const QPoint origin = label.mapToGlobal(QPoint(0, 0));
    // Three pixels are left out at either end to keep the soft edges of the text and the chevron
    // out of the count.
    const int from = static_cast<int>(label.valueRect().right()) + 3;
    const int to = static_cast<int>(label.chevronRect().left()) - 3;
    // Without a gap of some width the loop below would look at few pixels or none and pass without
    // proving anything.
    ASSERT_GT(to - from, 10);
    const QColor fill = screen.pixelColor(origin + QPoint(from, label.height() / 2));
    int stale = 0;
    // Covers 13 rows about the middle of the label: at a height of 30 these are rows 9 to 21.
    for (int y = label.height() / 2 - 6; y <= label.height() / 2 + 6; ++y)
        for (int x = from; x <= to; ++x)
            stale += difference(screen.pixelColor(origin + QPoint(x, y)), fill) > 8;
    EXPECT_EQ(stale, 0) << "pixels of the old value are still there";
}

TEST_F(PanelWindowX11, OpeningAMenuLeavesThePanelBehindItAsItWas) {
    PanelMenuButton& quality = *view_->setupRow().quality;
    const QImage before = screenPicture("before.png");
    ASSERT_FALSE(before.isNull());
    const QPoint on = quality.mapToGlobal(quality.rect().center());
    testsupport::runXdotool({"mousemove", std::to_string(on.x()), std::to_string(on.y()), "click", "1"});
    ASSERT_TRUE(ui::processEventsUntil([&] { return quality.menu()->isVisible(); }, 5s));
    ui::processEventsFor(300ms);
    const QImage open = screenPicture("open.png");
    ASSERT_FALSE(open.isNull());
    const QRect menu = quality.menu()->geometry();
    const QRect panel(window_->mapToGlobal(QPoint(0, 0)), window_->size());
    int changed = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=: a top of 10
    // and a height of 5 end at 14.
    for (int y = panel.top(); y <= panel.bottom(); ++y)
        for (int x = panel.left(); x <= panel.right(); ++x)
            if (!menu.contains(x, y))
                changed += difference(before.pixelColor(x, y), open.pixelColor(x, y)) > 24;
    EXPECT_EQ(changed, 0) << "pixels of the panel changed while the menu is open";
    // Closes the menu through the keyboard, so that no open popup is left when the window is
    // destroyed.
    testsupport::runXdotool({"key", "Escape"});
    EXPECT_TRUE(ui::processEventsUntil([&] { return !quality.menu()->isVisible(); }, 5s));
}

}  // namespace
}  // namespace kiv::recorder
