// The control panel and the count-in disc on the display: each face of the panel and the disc, dark
// and light, saved as pictures in the build folder ("screenshots") for a look, and the disc taking
// no focus from the desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "../support/fake_recorder_model.hpp"
#include "kiv/recorder/Panel/countdown_overlay.hpp"
#include "kiv/recorder/Panel/recorder_panel_style.hpp"
#include "kiv/recorder/Panel/recorder_view.hpp"
#include "kiv/testsupport/qt_application.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::Phase;

// The module's tests run on Qt's offscreen platform; these are for the display, before the
// application is made.
[[maybe_unused]] const bool kOnTheDisplay = qputenv("QT_QPA_PLATFORM", "xcb");

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::QtApplicationEnvironment(ui::TestApplication::Kind::windows, "recorder_view_x11_tests"));

std::filesystem::path screenshots() {
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

// The window as drawn, over a gray desktop: without a compositor the display itself shows the
// transparent parts of a window black.
QImage onGray(QWidget& window) {
    const QPixmap drawn = window.grab();
    QImage picture(drawn.size(), QImage::Format_ARGB32);
    picture.fill(QColor(0x808080));
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, drawn);
    return picture;
}

bool exposed(QWidget& window) {
    return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed();
}

TEST(RecorderViewX11, DrawsEachFaceInBothAppearances) {
    for (const bool dark : {true, false}) {
        FakeRecorderModel model;
        model.state.darkAppearance = dark;
        QWidget window;
        window.setWindowTitle(QStringLiteral("Screen Recorder"));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new RecorderView(model, &window));
        window.move(100, 100);
        window.show();
        const struct {
            Phase phase;
            const char* name;
            QSize size;
        } phases[] = {{Phase::idle, "idle", {931, 68}},
                      {Phase::countdown, "countdown", {470, 132}},
                      {Phase::recording, "recording", {418, 68}},
                      {Phase::paused, "paused", {418, 68}},
                      {Phase::finalizing, "finalizing", {418, 68}}};
        for (const auto& p : phases) {
            model.publish([&](FakeRecorderModel::State& s) { s.phase = p.phase; });
            ASSERT_TRUE(ui::processEventsUntil([&] { return exposed(window) && window.size() == p.size; }))
                << p.name;
            ui::processEventsFor(100ms);
            const QImage picture = onGray(window);
            const std::string name = std::string("panel-") + p.name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(picture.save(QString::fromStdString((screenshots() / name).string())));
            // The middle of the face is the glass or the card of the appearance, not the gray below.
            const QColor middle = picture.pixelColor(12, p.size.height() / 2);
            EXPECT_NE(middle, QColor(0x808080)) << name;
            EXPECT_EQ(middle.lightness() < 0x80, dark) << name;
        }
        ASSERT_TRUE(ui::saveScreenPicture(screenshots() /
                                          (dark ? "panel-screen-dark.png" : "panel-screen-light.png")));
    }
}

TEST(RecorderViewX11, DrawsTheCountInDiscWithoutTakingTheFocus) {
    for (const bool dark : {true, false}) {
        CountdownOverlay overlay;
        overlay.show(3, [] {});
        QWidget& panel = *overlay.panel();
        ui::setForcedAppearance(panel, dark ? "dark" : "light");
        ASSERT_TRUE(ui::processEventsUntil([&] { return exposed(panel); }));
        overlay.show(2, [] {});
        ui::processEventsFor(900ms);
        EXPECT_EQ(QApplication::activeWindow(), nullptr);
        EXPECT_EQ(panel.size(), QSize(220, 220));

        const QImage picture = onGray(panel);
        const std::string name = std::string("count-in-") + (dark ? "dark" : "light") + ".png";
        EXPECT_TRUE(picture.save(QString::fromStdString((screenshots() / name).string())));
        const QImage drawn = panel.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The transparent margin, the violet stroke and the surface at 92 % inside it.
        EXPECT_EQ(drawn.pixelColor(4, 110).alpha(), 0) << name;
        const QColor stroke = drawn.pixelColor(12, 110);
        const QColor violet =
            RecorderPanelPalette::violet.resolved(dark ? ui::Appearance::dark : ui::Appearance::light);
        EXPECT_NEAR(stroke.red(), violet.red(), 8) << name;
        EXPECT_NEAR(stroke.blue(), violet.blue(), 8) << name;
        const QColor surface = drawn.pixelColor(30, 110);
        const QColor expected =
            RecorderPanelPalette::surface.resolved(dark ? ui::Appearance::dark : ui::Appearance::light);
        EXPECT_NEAR(surface.alpha(), 235, 2) << name;
        EXPECT_NEAR(surface.red(), expected.red(), 3) << name;
        ASSERT_TRUE(ui::saveScreenPicture(
            screenshots() / (std::string("count-in-screen-") + (dark ? "dark" : "light") + ".png")));
        overlay.close();
    }
}

}  // namespace
}  // namespace kiv::recorder
