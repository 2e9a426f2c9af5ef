// The control panel and the count-in disc on the display: each face of the panel and the disc, dark
// and light, saved as pictures in the build folder ("screenshots") for a look, and the disc taking
// no focus from the desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "../support/fake_recorder_model.hpp"
#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/recorder/panel/camera_delay_editor.hpp"
#include "kiv/recorder/panel/countdown_overlay.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/recording_controls.hpp"
#include "kiv/recorder/panel/setup_row.hpp"
#include "kiv/recorder/panel/startup_panel.hpp"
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

// Dynamic initialisation within one source file runs top to bottom, so this has to stay below the
// platform variable it depends on. GoogleTest takes ownership of the environment and deletes it
// itself.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::QtApplicationEnvironment(ui::TestApplication::Kind::windows, "recorder_view_x11_tests"));

// Callers ask for the folder anew for each picture: creating one that already exists does nothing,
// and a failure to create it throws, which fails the test at that point.
std::filesystem::path screenshots() {
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

// The window as drawn, over a gray desktop: without a compositor the display itself shows the
// transparent parts of a window black.
QImage onGray(QWidget& window) {
    // grab() renders the widget and its children into a pixmap instead of reading the display, so
    // windows lying above this one cannot spoil the picture.
    const QPixmap drawn = window.grab();
    QImage picture(drawn.size(), QImage::Format_ARGB32);
    // The colour is opaque, so every pixel of the result is too. Where the window draws nothing,
    // the picture holds exactly 0x808080, the value the tests compare with to detect an undrawn
    // spot.
    picture.fill(QColor(0x808080));
    QPainter painter(&picture);
    painter.drawPixmap(0, 0, drawn);
    return picture;
}

// A shown widget counts as visible before the display has put it up, hence the exposure check as
// well. The handle is tested first because a widget without a native window has none.
bool exposed(QWidget& window) {
    return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed();
}

// Takes one window per appearance through the phases in turn, so the view has to resize its window
// in both directions: from 931 wide when idle to 470 and then 418, with the height going 68, 132,
// 68.
TEST(RecorderViewX11, DrawsEachFaceInBothAppearances) {
    for (const bool dark : {true, false}) {
        FakeRecorderModel model;
        model.state.darkAppearance = dark;
        // Declared after the model so that it is destroyed first, taking the view it owns along
        // while the model that view follows still exists.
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
            // Recording, paused and finalizing share one size, so the wait above cannot tell them
            // apart. This pause is what gives the new face time to be laid out and painted before
            // it is grabbed.
            ui::processEventsFor(100ms);
            const QImage picture = onGray(window);
            const std::string name = std::string("panel-") + p.name + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(picture.save(QString::fromStdString((screenshots() / name).string())));
            // The middle of the face is the glass or the card of the appearance, not the gray below.
            const QColor middle = picture.pixelColor(12, p.size.height() / 2);
            // The sample lies 12 pixels in from the left edge at half height: (12, 34) on the 68
            // high faces and (12, 66) on the countdown. A fully transparent window would give back
            // the gray here.
            EXPECT_NE(middle, QColor(0x808080)) << name;
            EXPECT_EQ(middle.lightness() < 0x80, dark) << name;
        }
        // Taken from the display itself once per appearance, after the loop, so it shows the
        // window in its last face, finalizing.
        ASSERT_TRUE(ui::saveScreenPicture(screenshots() /
                                          (dark ? "panel-screen-dark.png" : "panel-screen-light.png")));
    }
}

// Switches one window through the three modes, checking its width and which tile is filled, then
// opens the camera delay sheet on the same view.
TEST(RecorderViewX11, DrawsTheSetupRowInEachModeAndTheDelaySheet) {
    using Mode = RecorderModel::Mode;
    FakeRecorderModel model;
    model.state.darkAppearance = true;
    capture::CameraDescription facing{"cam-1", "Front Camera", {}, {}, {}, {}};
    model.state.cameras = {std::make_shared<capture::CameraDevice>(facing)};
    // The selected device is the same object as the entry in the list, not a second one with an
    // equal description.
    model.state.selectedCamera = model.state.cameras[0];
    model.state.microphones = {std::make_shared<capture::FakeCaptureDevice>(
        capture::FakeCaptureDevice::Description{"mic-1", "Desk Microphone", "pulse", {}, {}, {}})};
    model.state.selectedMicrophone = model.state.microphones[0];
    model.state.cameraDelayMilliseconds = 250;
    QWidget window;
    window.setWindowTitle(QStringLiteral("Screen Recorder"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new RecorderView(model, &window);
    layout->addWidget(view);
    window.move(100, 100);
    window.show();
    const struct {
        Mode mode;
        const char* name;
        int width;
    } modes[] = {{Mode::screenCamera, "screen-camera", 931},
                 {Mode::screen, "screen", 797},
                 {Mode::camera, "camera", 759}};
    for (const auto& m : modes) {
        model.setMode(m.mode);
        ASSERT_TRUE(ui::processEventsUntil([&] { return exposed(window) && window.width() == m.width; }))
            << m.name;
        ui::processEventsFor(100ms);
        const QImage picture = onGray(window);
        EXPECT_TRUE(picture.save(
            QString::fromStdString((screenshots() / (std::string("setup-") + m.name + ".png")).string())));
        // The selected tile's violet fill sits behind its label.
        for (int i = 0; i < 3; ++i) {
            // All three tiles are compared in every mode, and the comparison goes both ways: a
            // selected tile without the fill fails, and so does a fill left behind on a tile no
            // longer selected.
            const ModeTile& tile = *view->setupRow().tiles[i];
            const QColor behind =
                picture.pixelColor(tile.mapTo(&window, QPoint(tile.width() / 2, tile.height() - 4)));
            // Violet shows through only behind the selected tile.
            EXPECT_EQ(behind.blue() > behind.green() + 10, tile.selected()) << m.name << " " << i;
        }
    }

    // The loop above ends in camera mode, so the mode is set back before the sheet is opened.
    model.setMode(Mode::screenCamera);
    view->setShowsCameraDelay(true);
    // Fetched only after the sheet has been asked for. The view hands out a plain pointer, which
    // is not used again once the sheet is dismissed below.
    CameraDelayEditor* sheet = view->cameraDelayEditor();
    ASSERT_NE(sheet, nullptr);
    // The sheet is waited for through a native window of its own, since the main window being
    // exposed says nothing about it.
    ASSERT_TRUE(ui::processEventsUntil(
        [&] { return sheet->isVisible() && sheet->windowHandle() && sheet->windowHandle()->isExposed(); }));
    // A field has the keyboard focus only while its window is the active one. Activation is a
    // request the display answers later, so events are processed for a while before the focus and
    // the edge are checked.
    sheet->activateWindow();
    sheet->field().setFocus();
    ui::processEventsFor(200ms);
    EXPECT_EQ(sheet->width(), CameraDelayEditor::kWidth);
    // Focused and valid: the violet edge.
    EXPECT_TRUE(sheet->field().hasFocus());
    EXPECT_EQ(sheet->edge(), CameraDelayEditor::Edge::violet);
    EXPECT_TRUE(sheet->grab().save(QString::fromStdString((screenshots() / "camera-delay.png").string())));
    sheet->setInput(QStringLiteral("3001"));
    ui::processEventsFor(100ms);
    EXPECT_TRUE(
        sheet->grab().save(QString::fromStdString((screenshots() / "camera-delay-invalid.png").string())));
    view->setShowsCameraDelay(false);
    ui::processEventsFor(50ms);
}

TEST(RecorderViewX11, DrawsTheStartUpPanelAndTheRecordingControls) {
    using State = FakeRecorderModel::State;
    // Both tests need a lead of more than 10, so a neutral colour passes neither: for the gray
    // 128, 128, 128 each asks whether 128 > 138. A badge that was not drawn therefore fails
    // whichever colour is expected.
    const auto violetBadge = [](const QColor& c) { return c.blue() > c.red() + 10; };
    const auto warningBadge = [](const QColor& c) { return c.red() > c.blue() + 10; };
    const struct {
        const char* name;
        // A plain function pointer is enough because none of the lambdas below captures anything.
        void (*change)(State&);
        // Whether the badge's fill is the violet (else the warning colour); none for the controls.
        std::optional<bool> violet;
    } faces[] = {
        {"startup-counting", [](State& s) { s.countdownValue = 3; }, true},
        {"startup-frozen-camera",
         [](State& s) {
             s.startupReview = CaptureStartupReview::camera;
             s.cameraStartupWarning = CameraStartupIssue::frozen();
         },
         false},
        {"startup-microphone", [](State& s) { s.startupReview = CaptureStartupReview::chooseMicrophone; },
         true},
        {"controls-recording",
         [](State& s) {
             s.phase = Phase::recording;
             // 4503000 ms is 4503 s, or 1 h 15 min 3 s, so the elapsed time has hours, minutes and
             // seconds to show.
             s.elapsedMs = 4503000;
         },
         std::nullopt},
        {"controls-paused",
         [](State& s) {
             s.phase = Phase::paused;
             s.elapsedMs = 4503000;
         },
         std::nullopt},
    };
    for (const bool dark : {true, false}) {
        for (const auto& f : faces) {
            FakeRecorderModel model;
            model.state.darkAppearance = dark;
            model.state.phase = Phase::countdown;
            capture::CameraDescription desk{"desk-cam", "Desk Cam", {}, {}, {}, {}};
            model.state.selectedCamera = std::make_shared<capture::CameraDevice>(desk);
            model.state.cameras = {model.state.selectedCamera};
            model.state.selectedMicrophone = std::make_shared<capture::FakeCaptureDevice>(
                capture::FakeCaptureDevice::Description{"desk-mic", "Desk Mic", "pulse", {}, {}, {}});
            model.state.microphones = {model.state.selectedMicrophone};
            model.state.microphoneSignal = MicrophoneSignal::ready();
            // Runs after the common state is set and before the view is built: the controls faces
            // replace the countdown phase set above, while the start-up faces keep it.
            f.change(model.state);
            QWidget window;
            window.setWindowTitle(QStringLiteral("Screen Recorder"));
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* view = new RecorderView(model, &window);
            layout->addWidget(view);
            window.move(100, 100);
            window.show();
            // This asks whether a badge is expected at all, not which colour it has: the frozen
            // camera face holds false and still gets the start-up size of 470 × 132.
            const QSize size = f.violet ? QSize(470, 132) : QSize(418, 68);
            ASSERT_TRUE(ui::processEventsUntil([&] { return exposed(window) && window.size() == size; }))
                << f.name;
            ui::processEventsFor(300ms);
            const QImage picture = onGray(window);
            const std::string name = std::string(f.name) + (dark ? "-dark" : "-light") + ".png";
            EXPECT_TRUE(picture.save(QString::fromStdString((screenshots() / name).string())));
            if (f.violet) {
                const StartupBadge& badge = *view->startupPanel().badge;
                const QColor fill =
                    picture.pixelColor(badge.mapTo(&window, QPoint(3, StartupBadge::kSize / 2)));
                EXPECT_TRUE(*f.violet ? violetBadge(fill) : warningBadge(fill)) << name;
            } else {
                // The stop button's red circle beside its white square.
                const ControlButton& stop = *view->recordingControls().stop;
                const QColor red = picture.pixelColor(stop.mapTo(&window, QPoint(6, stop.height() / 2)));
                // Bounds on both channels are needed: white would pass the first but has a green
                // of 255, and the gray backdrop fails both.
                EXPECT_GT(red.red(), 180) << name;
                EXPECT_LT(red.green(), 110) << name;
                const QColor white =
                    picture.pixelColor(stop.mapTo(&window, QPoint(stop.width() / 2, stop.height() / 2)));
                EXPECT_EQ(white, QColor(Qt::white)) << name;
            }
        }
    }
}

// Shows the disc in each appearance, checks that no window of this program became active, then
// samples the drawing along its horizontal middle from the edge inwards.
TEST(RecorderViewX11, DrawsTheCountInDiscWithoutTakingTheFocus) {
    for (const bool dark : {true, false}) {
        CountdownOverlay overlay;
        overlay.show(3, [] {});
        // The panel is taken after the first show() and used to the end, so the second show() must
        // go on with the same widget. The appearance is forced on that widget too.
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
        // Grabbed again without the gray, because onGray() yields opaque pixels and the checks
        // below need the alpha the panel itself drew.
        const QImage drawn = panel.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The transparent margin, the violet stroke and the surface at 92 % inside it.
        EXPECT_EQ(drawn.pixelColor(4, 110).alpha(), 0) << name;
        // All samples are at y = 110, half of the 220 height: x = 4 is outside the disc, 12 on its
        // stroke and 30 on the surface within.
        const QColor stroke = drawn.pixelColor(12, 110);
        const QColor violet =
            RecorderPanelPalette::violet.resolved(dark ? ui::Appearance::dark : ui::Appearance::light);
        EXPECT_NEAR(stroke.red(), violet.red(), 8) << name;
        EXPECT_NEAR(stroke.blue(), violet.blue(), 8) << name;
        const QColor surface = drawn.pixelColor(30, 110);
        const QColor expected =
            RecorderPanelPalette::surface.resolved(dark ? ui::Appearance::dark : ui::Appearance::light);
        // 92 % of 255 is 234.6, rounded to 235. The colour is read with the alpha divided out, so
        // it can be compared with the palette directly, with a small allowance for rounding.
        EXPECT_NEAR(surface.alpha(), 235, 2) << name;
        EXPECT_NEAR(surface.red(), expected.red(), 3) << name;
        ASSERT_TRUE(ui::saveScreenPicture(
            screenshots() / (std::string("count-in-screen-") + (dark ? "dark" : "light") + ".png")));
        overlay.close();
    }
}

}  // namespace
}  // namespace kiv::recorder
