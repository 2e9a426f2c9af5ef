// The microphone hint on the display: it sits under the control panel window as a window that
// belongs to it, follows it when it moves, shows on the screen without taking the focus, and
// leaves after a hide. A picture of the screen is saved in the build folder ("screenshots").
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/test_support.hpp"

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xlib.h>

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

bool exposed(QWidget* window) {
    return window && window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
}

QImage screenPicture(const QRect& part) {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(part);
}

// Where the card goes under `window`: 6 points below it, counting the card's 8-point margin, and
// centred on it.
bool sitsUnder(const QWidget& card, const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect c = card.geometry();
    return c.top() == frame.top() + frame.height() + 6 - 8 &&
           std::abs(2 * c.x() + c.width() - (2 * frame.x() + frame.width())) <= 1;
}

TEST(SilentMicHintX11, SitsUnderThePanelWindowFollowsItAndShowsOnTheScreen) {
    capture::X11ShareableContentProvider provider;
    ui::QtScheduler scheduler;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Screen Recorder"));
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0x3060C0));
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.setGeometry(300, 200, 500, 80);
    window.show();
    ASSERT_TRUE(ui::processEventsUntil([&] { return exposed(&window); }));
    ui::processEventsFor(100ms);

    SilentMicHint hint(provider, scheduler);
    hint.show("Desk Mic", MicProblem::silent, SilentMicHint::Beside{&window});
    QWidget* card = hint.window();
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(ui::processEventsUntil([&] { return exposed(card) && hint.view()->shown() == 1; }));
    ui::processEventsFor(100ms);

    EXPECT_TRUE(sitsUnder(*card, window));
    EXPECT_EQ(card->windowHandle()->transientParent(), window.windowHandle());
    EXPECT_NE(QApplication::activeWindow(), card);
    EXPECT_TRUE(card->windowHandle()->flags().testFlag(Qt::WindowTransparentForInput));

    // The card shows on the screen: the middle of its glass differs from what lies beside it.
    const QRect shown = card->geometry();
    const QImage picture = screenPicture(shown);
    const QColor glass = picture.pixelColor(shown.width() / 2, shown.height() / 2);
    const QColor margin = picture.pixelColor(2, 2);
    EXPECT_NE(glass, margin);
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(ui::saveScreenPicture(folder / "microphone-hint.png"));
    EXPECT_TRUE(picture.save(QString::fromStdString((folder / "microphone-hint-card.png").string())));

    // Moved and resized, the panel takes the card along.
    window.setGeometry(600, 450, 420, 90);
    EXPECT_TRUE(ui::processEventsUntil([&] { return sitsUnder(*card, window); }))
        << card->geometry().x() << "," << card->geometry().y();

    hint.hide();
    EXPECT_TRUE(card->isVisible());
    EXPECT_TRUE(ui::processEventsUntil([&] { return !card->isVisible(); }));
    EXPECT_EQ(card->windowHandle()->transientParent(), nullptr);
    EXPECT_EQ(hint.followed(), nullptr);
}

// The display's settings manager, as a desktop's settings daemon runs it: owns the screen's settings
// selection and publishes "Gtk/EnableAnimations" on its window.
class SettingsManager {
  public:
    SettingsManager() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "_XSETTINGS_S0", False), window_, CurrentTime);
    }
    ~SettingsManager() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ && window_; }

    void publishAnimations(int32_t enabled) {
        // Least significant byte first; one integer setting.
        std::vector<unsigned char> data = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0};
        const std::string name = "Gtk/EnableAnimations";
        data.push_back(static_cast<unsigned char>(name.size()));
        data.push_back(0);
        data.insert(data.end(), name.begin(), name.end());
        while (data.size() % 4) data.push_back(0);
        for (int i = 0; i < 4; ++i) data.push_back(0);  // last change
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<unsigned char>(uint32_t(enabled) >> (8 * i)));
        const Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(display_, window_, settings, settings, 8, PropModeReplace, data.data(),
                        static_cast<int>(data.size()));
        XSync(display_, False);
    }

  private:
    Display* display_;
    Window window_ = 0;
};

TEST(SilentMicHintX11, TheCardSlidesUnlessTheDesktopTurnedAnimationsOff) {
    capture::X11ShareableContentProvider provider;
    ui::QtScheduler scheduler;
    SettingsManager manager;
    ASSERT_TRUE(manager.ok());
    SilentMicHint hint(provider, scheduler);
    const struct {
        int32_t animations;
        bool slides;
    } cases[] = {{0, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.animations);
        manager.publishAnimations(c.animations);
        hint.show("Desk Mic", MicProblem::silent, SilentMicHint::Top{});
        ASSERT_TRUE(ui::processEventsUntil([&] { return hint.view()->shown() > 0; }));
        EXPECT_EQ(hint.view()->reducesMotion(), !c.slides);
        if (hint.view()->shown() < 1) {
            EXPECT_EQ(hint.view()->offset() < 0, c.slides);
        }
        ASSERT_TRUE(ui::processEventsUntil([&] { return hint.view()->shown() == 1; }));
        hint.hide();
        ASSERT_TRUE(ui::processEventsUntil([&] { return !hint.window()->isVisible(); }));
    }
}

}  // namespace
}  // namespace kiv::recorder
