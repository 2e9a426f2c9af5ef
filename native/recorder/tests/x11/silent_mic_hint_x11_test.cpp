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
#include <cstdlib>
#include <filesystem>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/Audio/silent_mic_hint.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/test_support.hpp"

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

}  // namespace
}  // namespace kiv::recorder
