// The control panel against a fake model: the window's size and visibility for each phase, the change
// handlers, the camera preview window and the error alert.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_recorder_model.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/file_reveal.hpp"
#include "kiv/ui/floating_panel.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::Phase;
using Mode = RecorderModel::Mode;
using State = FakeRecorderModel::State;

// The recorder's window with the panel in it, as the recorder's entry makes it.
struct PanelWindow {
    // The steps build on each other: the layout has no margins, so the window's size is the
    // panel's size, and the loop runs after show() so that the first measuring and resizing are
    // done before a test looks.
    explicit PanelWindow(FakeRecorderModel& model) {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Screen Recorder"));
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The window is the parent and deletes the view, so the plain pointer must not be deleted
        // separately.
        view = new RecorderView(model, window.get());
        layout->addWidget(view);
        window->show();
        settle();
    }
    // Static, so a test can let the window catch up after each change. Resizing, hiding and some
    // model calls are complete only after the loop has run.
    static void settle() { ui::processEventsFor(30ms); }
    // QWidget gives whole numbers and the expected sizes hold doubles, so the values are converted
    // for a direct comparison.
    foundation::Size size() const { return {double(window->width()), double(window->height())}; }

    // Destroying the window destroys the view as well. The tests declare the model before the
    // PanelWindow, so the model is still there at that point.
    std::unique_ptr<QWidget> window;
    RecorderView* view = nullptr;
};

TEST(RecorderView, SizesTheWindowToTheFaceOfEachPhase) {
    FakeRecorderModel model;
    PanelWindow panel(model);
    // The setup row as measured: every control of screen-and-camera mode.
    EXPECT_EQ(panel.view->setupWidth(), 931);
    // In the idle phase the window is as wide as the measured row.
    EXPECT_EQ(panel.size(), (foundation::Size{931, 68}));
    EXPECT_EQ(panel.view->faceIndex(), 0);

    // A measured width is rounded up to a whole point.
    panel.view->reportSetupWidth(811.2);
    PanelWindow::settle();
    EXPECT_EQ(panel.size(), (foundation::Size{812, 68}));

    // The phases are published one after another to the same panel. The last row goes back to idle
    // and expects 931 again, so the reported width of 811.2 does not stick: the row is measured
    // anew when it returns.
    const struct {
        Phase phase;
        foundation::Size size;
        int face;
    } cases[] = {
        {Phase::countdown, {470, 132}, 1}, {Phase::recording, {418, 68}, 2}, {Phase::paused, {418, 68}, 2},
        {Phase::finalizing, {418, 68}, 2}, {Phase::idle, {931, 68}, 0},
    };
    for (const auto& c : cases) {
        model.publish([&](State& s) { s.phase = c.phase; });
        PanelWindow::settle();
        EXPECT_EQ(panel.size(), c.size) << int(c.phase);
        EXPECT_EQ(panel.view->faceIndex(), c.face) << int(c.phase);
        // Of the phases tried, the count-in alone counts as starting.
        EXPECT_EQ(panel.view->lastConfiguration().starting, c.phase == Phase::countdown);
    }
    EXPECT_TRUE(ui::isFloatingPanel(*panel.window));
}

TEST(RecorderView, HidingTheControlsOrdersTheWindowOutAndBack) {
    FakeRecorderModel model;
    // Set before the panel exists, so the window opens with the recording face and its 418 by 68
    // size, which must be back after hiding.
    model.state.phase = Phase::recording;
    PanelWindow panel(model);
    ASSERT_TRUE(panel.window->isVisible());
    model.publish([](State& s) { s.hidesRecordingControls = true; });
    PanelWindow::settle();
    EXPECT_FALSE(panel.window->isVisible());
    model.publish([](State& s) { s.hidesRecordingControls = false; });
    PanelWindow::settle();
    EXPECT_TRUE(panel.window->isVisible());
    EXPECT_EQ(panel.size(), (foundation::Size{418, 68}));
}

TEST(RecorderView, ForcesTheModelsAppearanceOnItsWindow) {
    FakeRecorderModel model;
    PanelWindow panel(model);
    // The empty value comes last, after dark and light were forced, so it shows that the force is
    // removed and not merely never set.
    const std::pair<std::optional<bool>, std::optional<std::string>> cases[] = {
        {true, "dark"}, {false, "light"}, {std::nullopt, std::nullopt}};
    for (const auto& [dark, forced] : cases) {
        // No settling here: the view must have the new appearance as soon as the call returns.
        model.setDarkAppearance(dark);
        EXPECT_EQ(ui::forcedAppearance(*panel.view), forced);
    }
}

TEST(RecorderView, ReactsToEachChangeOfTheModelAsItsHandlersSay) {
    const std::string refreshCameras = "refreshCameras(reloadFormats: false)";
    struct Case {
        const char* what;
        // The first function writes to the state before the panel is made; the second is published
        // to the open panel, so the handlers see the difference between the two.
        std::function<void(State&)> before, change;
        // How many more times the preview window is shown, as opposed to previewTasks, which
        // counts the calls that prepare the camera. The two differ: a new scale shows the window
        // again without preparing, and a new frame rate or codec prepares without showing.
        size_t shows;
        long previewTasks;
        long cameraRefreshes = 0;
    };
    const auto nothing = [](State&) {};
    // Cameras are compared by id, so a second one with id "a" causes nothing. During the count-in,
    // or while a take starts, a mode change still shows the window but does not prepare the camera
    // again.
    const Case cases[] = {
        {"mode", nothing, [](State& s) { s.mode = Mode::camera; }, 1, 1},
        {"camera", nothing, [](State& s) { s.selectedCamera = fakeCamera("a"); }, 1, 1},
        {"another camera with the same id", [](State& s) { s.selectedCamera = fakeCamera("a"); },
         [](State& s) { s.selectedCamera = fakeCamera("a"); }, 0, 0},
        {"camera settings", nothing, [](State& s) { s.cameraFrameRate = 60; }, 0, 1},
        {"camera codec", nothing, [](State& s) { s.cameraCodec = CameraCodec::proRes422; }, 0, 1},
        {"mode issue cleared", [](State& s) { s.cameraModeIssue = "Connect a camera to record with it."; },
         [](State& s) { s.cameraModeIssue.reset(); }, 1, 1},
        {"preview scale", nothing, [](State& s) { s.cameraPreviewScale = 2; }, 1, 0},
        {"preview shown", [](State& s) { s.cameraPreviewVisible = false; },
         [](State& s) { s.cameraPreviewVisible = true; }, 1, 1},
        {"mode and mode issue", [](State& s) { s.cameraModeIssue = "Connect a camera to record with it."; },
         [](State& s) {
             // Two watched values change in a single publish, and each handler reacts on its own,
             // hence two shows and two preparations.
             s.mode = Mode::camera;
             s.cameraModeIssue.reset();
         },
         2, 2},
        {"mode during the count-in", [](State& s) { s.phase = Phase::countdown; },
         [](State& s) { s.mode = Mode::camera; }, 1, 0},
        {"mode while a take starts", [](State& s) { s.takeStarting = true; },
         [](State& s) { s.mode = Mode::camera; }, 1, 0},
        {"back to idle", [](State& s) { s.phase = Phase::finalizing; },
         [](State& s) { s.phase = Phase::idle; }, 0, 0, 1},
        {"on to recording", [](State& s) { s.phase = Phase::countdown; },
         [](State& s) { s.phase = Phase::recording; }, 0, 0, 0},
        {"a value no handler watches", nothing, [](State& s) { s.elapsedMs = 500; }, 0, 0},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        c.before(model.state);
        PanelWindow panel(model);
        // The panel shows the preview when it appears, so the count starts from here instead of
        // zero.
        const size_t shownBefore = model.previewPanel.shownScales.size();
        // Drops what opening the panel logged, so that the counts below belong to the published
        // change.
        model.calls.clear();
        model.publish(c.change);
        PanelWindow::settle();
        EXPECT_EQ(model.previewPanel.shownScales.size() - shownBefore, c.shows) << c.what;
        EXPECT_EQ(model.count("prepareCameraPreview()"), c.previewTasks) << c.what;
        EXPECT_EQ(model.count(refreshCameras), c.cameraRefreshes) << c.what;
    }
}

TEST(RecorderView, RefreshesTheCameraFormatsWhenTheApplicationComesBackIdle) {
    // A refresh needs both the idle phase and no take starting; the second row fails on the flag
    // alone.
    const struct {
        Phase phase;
        bool takeStarting;
        long refreshes;
    } cases[] = {{Phase::idle, false, 1},
                 {Phase::idle, true, 0},
                 {Phase::countdown, false, 0},
                 {Phase::recording, false, 0}};
    for (const auto& c : cases) {
        FakeRecorderModel model;
        model.state.phase = c.phase;
        model.state.takeStarting = c.takeStarting;
        PanelWindow panel(model);
        // Showing the window may have made the application active already.
        model.calls.clear();
        // The signals are sent by hand, so the test does not depend on the platform really
        // activating the application. Inactive goes first to make the second signal a return.
        emit qApp->applicationStateChanged(Qt::ApplicationInactive);
        emit qApp->applicationStateChanged(Qt::ApplicationActive);
        EXPECT_EQ(model.count("refreshSelectedCameraFormats()"), c.refreshes)
            << int(c.phase) << c.takeStarting;
    }
}

TEST(RecorderView, RefreshesTheDevicesWhenOneComesOrGoesWhileTheSetupShows) {
    using Change = CaptureDeviceEvent::Change;
    // The lists are compared whole, so the order counts: cameras first, then microphones.
    const std::vector<std::string> both = {"refreshCameras(reloadFormats: false)", "refreshMicrophones()"};
    const std::vector<std::string> camerasOnly = {"refreshCameras(reloadFormats: false)"};
    const struct {
        const char* what;
        Phase phase;
        // Once capture is starting in the count-in, the microphones are left alone and just the
        // cameras are refreshed.
        bool captureStarting;
        Change change;
        std::vector<std::string> calls;
    } cases[] = {
        {"connected, idle", Phase::idle, false, Change::connected, both},
        {"disconnected, count-in", Phase::countdown, false, Change::disconnected, both},
        {"capture starting", Phase::countdown, true, Change::connected, camerasOnly},
        {"recording", Phase::recording, false, Change::connected, {}},
        {"paused", Phase::paused, false, Change::disconnected, {}},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        model.state.phase = c.phase;
        model.state.captureStarting = c.captureStarting;
        PanelWindow panel(model);
        model.calls.clear();
        // The event names a microphone in every row, yet the cameras are refreshed too: the kind
        // of device does not narrow what is reread.
        model.devices.post({c.change, CaptureDeviceEvent::Kind::microphone, "mic-1"});
        PanelWindow::settle();
        EXPECT_EQ(model.calls, c.calls) << c.what;
    }
}

TEST(RecorderView, ShowsTheCameraPreviewOnlyWhenTheModeAndTheCameraAllowIt) {
    const struct {
        const char* what;
        std::function<void(State&)> change;
    } hiding[] = {
        {"screen only", [](State& s) { s.mode = Mode::screen; }},
        {"preview off", [](State& s) { s.cameraPreviewVisible = false; }},
        {"camera issue", [](State& s) { s.cameraModeIssue = "Camera a is disconnected."; }},
    };
    // First the reason to hide is there before the panel opens. The preview is then not shown at
    // all, and its window is not even created, even when the sync is called again by hand.
    for (const auto& c : hiding) {
        FakeRecorderModel model;
        c.change(model.state);
        PanelWindow panel(model);
        panel.view->syncCameraWindow();
        EXPECT_TRUE(model.previewPanel.shownScales.empty()) << c.what;
        EXPECT_EQ(model.previewPanel.panel(), nullptr) << c.what;
    }
    // Then the same reasons arrive after the preview was shown: the window exists, so it must be
    // hidden, with no further show.
    for (const auto& c : hiding) {
        FakeRecorderModel model;
        model.state.cameraPreviewScale = 3;
        PanelWindow panel(model);
        // On appearing.
        ASSERT_EQ(model.previewPanel.shownScales, std::vector<int>{3}) << c.what;
        // Compares addresses: the preview must use the camera engine's own session, not another
        // one.
        EXPECT_EQ(model.previewPanel.shownSessions.back(), &model.camera.session());
        ASSERT_TRUE(model.previewPanel.panel()->isVisible());
        // Written without publishing, so no handler runs and the hiding comes from the direct call
        // below.
        c.change(model.state);
        panel.view->syncCameraWindow();
        EXPECT_EQ(model.previewPanel.shownScales.size(), 1u) << c.what;
        EXPECT_FALSE(model.previewPanel.panel()->isVisible()) << c.what;
    }
}

// Replaces the presenter of alerts and the opener of folders with ones that record, so no real
// alert or Finder window appears. The tests read the alerts from presenter->shown and the opened
// paths from revealed.
class RecorderViewAlert : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::setAlertPresenter(presenter);
        ui::setFileRevealer([this](const std::filesystem::path& path) { revealed.push_back(path); });
    }
    void TearDown() override {
        // Both hooks outlive a single test and the revealer holds a pointer to this fixture, so
        // they are taken back before it is destroyed.
        ui::setAlertPresenter(nullptr);
        ui::setFileRevealer({});
    }

    // Shared with the ui code, while the fixture keeps its own hold to read and answer the alerts.
    std::shared_ptr<AnsweringAlertPresenter> presenter = std::make_shared<AnsweringAlertPresenter>();
    std::vector<std::filesystem::path> revealed;
};

TEST_F(RecorderViewAlert, OffersTheButtonsThatFitTheError) {
    using Role = ui::AlertButton::Role;
    // Missing screen access wins over a kept take: the first row has a folder, yet offers no
    // button to show files. "OK" is a normal button when alone and the cancel button beside "Show
    // Files in Finder".
    const struct {
        const char* what;
        bool screenAccessMissing;
        std::optional<std::filesystem::path> folder;
        std::vector<ui::AlertButton> buttons;
    } cases[] = {
        {"screen access", true, "take", {{"Open System Settings", Role::normal}, {"Not now", Role::cancel}}},
        {"nothing kept", false, std::nullopt, {{"OK", Role::normal}}},
        {"take kept", false, "take", {{"Show Files in Finder", Role::normal}, {"OK", Role::cancel}}},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        PanelWindow panel(model);
        // All three values go out in one publish, so the alert is made from the complete state and
        // not from an error without its folder.
        model.publish([&](State& s) {
            s.screenAccessMissing = c.screenAccessMissing;
            s.preservedTakeDirectory = c.folder;
            s.error = "The take could not be joined.";
        });
        ASSERT_EQ(presenter->shown.size(), 1u) << c.what;
        EXPECT_EQ(presenter->shown[0]->alert,
                  (ui::Alert{"Recorder", "The take could not be joined.", c.buttons}))
            << c.what;
        presenter->shown.clear();
    }
    FakeRecorderModel model;
    // With no error set the message falls back to a general text, so it is never empty here.
    EXPECT_EQ(RecorderView::alertFor(model).message, "The recorder could not continue.");
}

TEST_F(RecorderViewAlert, EveryAnswerClearsTheErrorAndShowFilesRevealsTheKeptFolder) {
    const std::filesystem::path kept = "takes/failed take";
    const struct {
        const char* what;
        bool screenAccessMissing;
        std::optional<std::filesystem::path> folder;
        // The index of the pressed button, or nothing when the alert is closed without one. With a
        // kept folder 0 shows the files and 1 is "OK".
        ui::AlertAnswer answer;
        std::vector<std::filesystem::path> revealed;
        // "Open System Settings" reads the screens again.
        bool readsScreens = false;
    } cases[] = {
        {"show files", false, kept, 0, {kept}},
        {"OK beside show files", false, kept, 1, {}},
        {"closed", false, kept, std::nullopt, {}},
        {"lone OK", false, std::nullopt, 0, {}},
        {"open settings", true, std::nullopt, 0, {}, true},
        {"not now", true, std::nullopt, 1, {}},
        {"closed with access missing", true, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        PanelWindow panel(model);
        // The fixture lives through the whole table, so both records are emptied for each row.
        revealed.clear();
        presenter->shown.clear();
        model.publish([&](State& s) {
            s.screenAccessMissing = c.screenAccessMissing;
            s.preservedTakeDirectory = c.folder;
            s.error = "Recording failed.";
        });
        ASSERT_EQ(presenter->shown.size(), 1u) << c.what;
        presenter->answer(c.answer);
        // Clearing does not depend on the answer: closing the alert drops the error and the kept
        // folder just as the buttons do.
        EXPECT_EQ(model.error(), std::nullopt) << c.what;
        EXPECT_EQ(model.preservedTakeDirectory(), std::nullopt) << c.what;
        EXPECT_EQ(revealed, c.revealed) << c.what;
        // "Open System Settings" rereads the screens from the event loop, so the count is taken
        // after it has run. The turn would also bring up a second alert if one were coming.
        ui::processEventsFor(std::chrono::milliseconds(10));
        EXPECT_EQ(std::count(model.calls.begin(), model.calls.end(), "refresh()"), c.readsScreens ? 1 : 0)
            << c.what;
        // The cleared error does not bring the alert back.
        EXPECT_EQ(presenter->shown.size(), 1u) << c.what;
    }
}

TEST_F(RecorderViewAlert, ShowsOneAlertAtATimeAndClosesItWhenTheErrorGoesAway) {
    FakeRecorderModel model;
    PanelWindow panel(model);
    model.publish([](State& s) { s.error = "First."; });
    // An unrelated change while the alert is open must not show the same error again.
    model.publish([](State& s) { s.elapsedMs = 10; });
    ASSERT_EQ(presenter->shown.size(), 1u);
    // The model drops the error itself, without an answer. The open alert has to close, which
    // leaves room for the next error to be shown as a new one.
    model.setError(std::nullopt);
    EXPECT_TRUE(presenter->shown[0]->closed);
    model.publish([](State& s) { s.error = "Second."; });
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[1]->alert.message, "Second.");
}

TEST_F(RecorderViewAlert, ShowsAnErrorTheModelHadBeforeThePanel) {
    FakeRecorderModel model;
    // Written directly, before the panel exists, so no change is ever announced. The alert must
    // come from the panel's look at the model when it opens.
    model.state.error = "Screen recording permission is missing.";
    model.state.screenAccessMissing = true;
    PanelWindow panel(model);
    ASSERT_EQ(presenter->shown.size(), 1u);
    // Two buttons are the pair for missing screen access; an error with nothing kept would have
    // one.
    EXPECT_EQ(presenter->shown[0]->alert.buttons.size(), 2u);
}

}  // namespace
}  // namespace kiv::recorder
