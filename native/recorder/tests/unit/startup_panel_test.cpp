// The start-up panel: what it derives from the model (issues, standing, header icon and colour, title,
// detail, buttons) as a table, then the face against a fake model: what it shows and what its
// buttons and the Escape key call.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "../support/fake_recorder_model.hpp"
#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/recorder/panel/recorder_view_menus.hpp"
#include "kiv/recorder/panel/startup_panel.hpp"
#include "kiv/ui/event_loop.hpp"

// Qt's own path from a key press to the shortcuts of the active window, as the platform's key events
// take it.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text, bool autorep, ushort count);

namespace kiv::recorder {
namespace {

using State = FakeRecorderModel::State;
using Review = CaptureStartupReview;
using Left = StartupButtons::Left;
using Right = StartupButtons::Right;
using Mode = RecorderModel::Mode;

// The name "Desk Mic" matters more than the id here, since the expected details are built around
// it.
RecorderModel::MicrophoneDevicePtr deskMic() {
    return std::make_shared<capture::FakeCaptureDevice>(
        capture::FakeCaptureDevice::Description{"desk-mic", "Desk Mic", "pulse", {}, {}, {}});
}

// The description is filled field by field and then moved into the device, so it must not be read
// after the return.
RecorderModel::CameraDevicePtr deskCam() {
    capture::CameraDescription description;
    description.uniqueID = "desk-cam";
    description.localizedName = "Desk Cam";
    return std::make_shared<capture::CameraDevice>(std::move(description));
}

// The count-in with both devices chosen, three seconds to go and the microphone heard.
State counting() {
    // The common starting point. Each test changes just the fields it is about, so a new default
    // here shifts the expected values of many cases at once.
    State s;
    s.phase = RecorderModel::Phase::countdown;
    s.selectedMicrophone = deskMic();
    s.selectedCamera = deskCam();
    s.countdownValue = 3;
    s.microphoneSignal = MicrophoneSignal::ready();
    return s;
}

TEST(StartupPanel, DerivesWhatItShowsFromTheModel) {
    const auto violet = RecorderPanelPalette::violet;
    const auto warning = RecorderPanelPalette::warning;
    // Made once and captured by value in the lambdas below, so that several cases share the same
    // issue.
    const auto silent = MicrophoneStartupIssue::problem(MicProblem::silent);
    // One row: change alters a fresh counting() state, and the other fields are what the panel
    // should derive from it. The buttons are given as the left group, whether muting is offered,
    // and the right button.
    struct Case {
        const char* what;
        std::function<void(State&)> change;
        const char* icon;
        AdaptiveColor accent;
        std::string title, detail;
        StartupButtons buttons;
    };
    // The rows also fix which condition wins when several hold. A running camera check, for
    // instance, takes over icon and detail during the count while title and buttons stay those of
    // the count-in.
    const Case cases[] = {
        {"counting",
         [](State&) {},
         "mic",
         violet,
         "Starting in 3",
         "Desk Mic",
         {Left::microphoneButtons, true, Right::startNow}},
        {"count run out",
         [](State& s) { s.countdownValue = 0; },
         "mic",
         violet,
         "Preparing recording\u2026",
         "Desk Mic",
         {Left::microphoneButtons, true, Right::none}},
        {"signal checking",
         [](State& s) { s.microphoneSignal = MicrophoneSignal::checking(); },
         "mic",
         violet,
         "Starting in 3",
         "Checking Desk Mic\u2026",
         {Left::microphoneButtons, true, Right::startNow}},
        {"camera check running",
         [](State& s) { s.checkingStartupCamera = true; },
         "video",
         violet,
         "Starting in 3",
         "Checking Desk Cam\u2026",
         {Left::microphoneButtons, true, Right::startNow}},
        {"camera review, no warning",
         [](State& s) {
             // Under review the title names the device instead of the count, and the camera menu
             // replaces the microphone buttons. With no warning yet there is nothing to accept, so
             // the right side stays empty.
             s.startupReview = Review::camera;
             s.checkingStartupCamera = true;
         },
         "video",
         violet,
         "Camera",
         "Checking Desk Cam\u2026",
         {Left::cameraMenu, false, Right::none}},
        {"camera review in screen mode",
         [](State& s) {
             s.startupReview = Review::camera;
             // The mode outweighs the chosen camera: Desk Cam is still selected, yet the detail
             // says that just the screen is recorded.
             s.mode = Mode::screen;
         },
         "video",
         violet,
         "Camera",
         "Recording screen only",
         {Left::cameraMenu, false, Right::none}},
        {"frozen camera",
         [](State& s) {
             s.startupReview = Review::camera;
             // A frozen image may be accepted, so "Continue anyway" is offered. The next row
             // differs only in the kind of warning and loses that button.
             s.cameraStartupWarning = CameraStartupIssue::frozen();
         },
         "video.slash",
         warning,
         "Check your camera",
         "The image from Desk Cam hasn\u2019t changed.",
         {Left::cameraMenu, false, Right::continueAnyway}},
        {"no frames from the camera",
         [](State& s) {
             s.startupReview = Review::camera;
             // Without frames there is no picture to go on with: the face warns in the same way,
             // but the way out is the camera menu or Cancel.
             s.cameraStartupWarning = CameraStartupIssue::noFrames();
         },
         "video.slash",
         warning,
         "Check your camera",
         "No video from Desk Cam.",
         {Left::cameraMenu, false, Right::none}},
        {"camera unavailable, none selected",
         [](State& s) {
             s.startupReview = Review::camera;
             // With no camera to name, the detail has to be the text carried by the issue itself.
             // The row would fail if the wording relied on a selected device.
             s.selectedCamera = nullptr;
             s.cameraStartupWarning = CameraStartupIssue::unavailable("The camera is in use.");
         },
         "video.slash",
         warning,
         "Check your camera",
         "The camera is in use.",
         {Left::cameraMenu, false, Right::none}},
        {"microphone permission missing",
         [](State& s) {
             s.startupReview = Review::microphone;
             // The missing permission cannot be waved through, unlike the silence in the next row,
             // so no right button is expected.
             s.microphoneStartupIssue = MicrophoneStartupIssue::permissionMissing();
         },
         "mic.slash",
         warning,
         "Check your microphone",
         "Allow microphone access to use Desk Mic.",
         {Left::microphoneMenu, false, Right::none}},
        {"silent microphone",
         [silent](State& s) {
             s.startupReview = Review::microphone;
             s.microphoneStartupIssue = silent;
         },
         "mic.slash",
         warning,
         "Check your microphone",
         "No sound from Desk Mic",
         {Left::microphoneMenu, false, Right::continueAnyway}},
        {"static from the microphone",
         [](State& s) {
             s.startupReview = Review::microphone;
             // The problem of a running take reads the same as ordinary static on this panel:
             // "Static from Desk Mic", and it may be accepted.
             s.microphoneStartupIssue = MicrophoneStartupIssue::problem(MicProblem::noisyTake);
         },
         "mic.slash",
         warning,
         "Check your microphone",
         "Static from Desk Mic",
         {Left::microphoneMenu, false, Right::continueAnyway}},
        {"microphone disconnected",
         [](State& s) {
             s.startupReview = Review::microphone;
             // The selection still holds the lost microphone, which is how the detail can name it.
             // Continuing is not offered.
             s.microphoneStartupIssue = MicrophoneStartupIssue::disconnected();
         },
         "mic.slash",
         warning,
         "Check your microphone",
         "Desk Mic is disconnected.",
         {Left::microphoneMenu, false, Right::none}},
        {"microphone issue without a review, mute offered no more",
         [silent](State& s) { s.microphoneStartupIssue = silent; },
         "mic.slash",
         warning,
         "Check your microphone",
         "No sound from Desk Mic",
         {Left::microphoneButtons, false, Right::startNow}},
        {"no microphone",
         [](State& s) { s.selectedMicrophone = nullptr; },
         "mic",
         violet,
         "Starting in 3",
         "Microphone muted for this recording",
         {Left::microphoneButtons, false, Right::startNow}},
        {"choosing a microphone",
         [](State& s) { s.startupReview = Review::chooseMicrophone; },
         "mic",
         violet,
         "Microphone",
         "Desk Mic",
         {Left::microphoneMenu, false, Right::done}},
        {"capture starting",
         [silent](State& s) {
             // Three things are set at once to show that the capture start outweighs the others.
             // The issue would bring the warning icon and the signal "Checking Desk Mic…", but the
             // face stays calm and offers neither the left nor the right buttons.
             s.captureStarting = true;
             s.microphoneStartupIssue = silent;
             s.microphoneSignal = MicrophoneSignal::checking();
         },
         "mic",
         violet,
         "Starting in 3",
         "Desk Mic",
         {Left::none, false, Right::none}},
        {"capture starting, count run out",
         [](State& s) {
             s.captureStarting = true;
             // The title still follows the count while capture starts: with 3 it reads "Starting
             // in 3" as in the row before, with 0 it turns to preparing.
             s.countdownValue = 0;
         },
         "mic",
         violet,
         "Preparing recording\u2026",
         "Desk Mic",
         {Left::none, false, Right::none}},
    };
    for (const Case& c : cases) {
        // A new model for each row, so no change leaks into the next one.
        FakeRecorderModel model;
        model.state = counting();
        c.change(model.state);
        // The issues are picked out once here and handed on to title, detail and buttons. That
        // keeps the parts of the face in agreement about which warning is shown.
        const StartupValues values = StartupValues::of(model);
        EXPECT_EQ(values.icon, c.icon) << c.what;
        EXPECT_EQ(values.accent, c.accent) << c.what;
        EXPECT_EQ(startupTitle(model, values.microphoneIssue, values.cameraIssue), c.title) << c.what;
        EXPECT_EQ(startupDetail(model, values.microphoneIssue, values.cameraIssue), c.detail) << c.what;
        const StartupButtons buttons = StartupButtons::of(model, values);
        // Compared field by field, so a failure names the part of the button row that differs.
        EXPECT_EQ(buttons.left, c.buttons.left) << c.what;
        EXPECT_EQ(buttons.muteMicrophone, c.buttons.muteMicrophone) << c.what;
        EXPECT_EQ(buttons.right, c.buttons.right) << c.what;
    }
}

// The standing is what splits the warnings above: acceptable ones can be continued past, blocking
// ones cannot, and none means that no issue is shown.
TEST(StartupPanel, StandingOfEachWarning) {
    struct Case {
        std::optional<Review> review;
        std::optional<CameraStartupIssue> camera;
        std::optional<MicrophoneStartupIssue> microphone;
        StartupStanding standing;
    };
    // Black, frozen and unverified pictures are acceptable, while no frames and an unavailable
    // camera are blocking. For the microphone, static is acceptable and a missing permission is
    // not.
    const Case cases[] = {
        {Review::camera, std::nullopt, std::nullopt, StartupStanding::none},
        {Review::camera, CameraStartupIssue::black(), std::nullopt, StartupStanding::acceptable},
        {Review::camera, CameraStartupIssue::frozen(), std::nullopt, StartupStanding::acceptable},
        {Review::camera, CameraStartupIssue::unverified(), std::nullopt, StartupStanding::acceptable},
        {Review::camera, CameraStartupIssue::noFrames(), std::nullopt, StartupStanding::blocking},
        {Review::camera, CameraStartupIssue::unavailable("Gone."), std::nullopt, StartupStanding::blocking},
        // A camera review shows no microphone issue.
        {Review::camera, std::nullopt, MicrophoneStartupIssue::disconnected(), StartupStanding::none},
        {Review::microphone, std::nullopt, MicrophoneStartupIssue::problem(MicProblem::noisy),
         StartupStanding::acceptable},
        {Review::microphone, std::nullopt, MicrophoneStartupIssue::permissionMissing(),
         StartupStanding::blocking},
        // Outside a camera review no camera warning is shown.
        {std::nullopt, CameraStartupIssue::frozen(), std::nullopt, StartupStanding::none},
    };
    for (const Case& c : cases) {
        FakeRecorderModel model;
        model.state = counting();
        // All three fields are assigned even when empty, so a row describes the complete review
        // state and inherits nothing from counting().
        model.state.startupReview = c.review;
        model.state.cameraStartupWarning = c.camera;
        model.state.microphoneStartupIssue = c.microphone;
        const StartupValues values = StartupValues::of(model);
        EXPECT_EQ(values.standing, c.standing);
        // A camera warning gets through only in a camera review. The last row has a frozen camera
        // but no review, so both sides are false.
        EXPECT_EQ(values.cameraIssue.has_value(), c.review == Review::camera && c.camera.has_value());
    }
}

// The recorder's window with the panel in it, shown and active.
struct StartupWindow {
    // Builds a real RecorderView on the model, which has to outlive it. The tests therefore
    // declare the model first and this window after it.
    explicit StartupWindow(FakeRecorderModel& model) {
        window = std::make_unique<QWidget>();
        // The layout and the view belong to the window through Qt's parent relation, so neither is
        // deleted by hand.
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new RecorderView(model, window.get());
        layout->addWidget(view);
        window->show();
        // The Escape shortcut reaches just the active window. Asking the platform may take effect
        // late or not at all, so the window is also made active inside Qt directly.
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        // Lets the events of showing and activating be handled before the first check.
        settle();
        // Drops whatever the view called while it was being built, so a test sees just the calls
        // of its own clicks.
        model.calls.clear();
    }
    // Runs the event loop for 30 milliseconds of real time. These tests have no virtual clock, so
    // queued tasks need such a pause or processEventsUntil().
    static void settle() { ui::processEventsFor(std::chrono::milliseconds(30)); }
    const RecorderView::StartupFace& face() const { return view->startupPanel(); }
    // The buttons and menus on the face, by their text.
    std::vector<std::string> shown() const {
        std::vector<std::string> names;
        // Uses isHidden() and not isVisible(): it tells whether the widget itself was hidden,
        // whatever the state of its parents.
        const auto add = [&](QWidget* widget, const char* name) {
            if (!widget->isHidden()) names.emplace_back(name);
        };
        // The order of these calls fixes the order of the names in the expected lists. It says
        // nothing about where the buttons stand on the face.
        add(face().changeMicrophone, "Change microphone");
        add(face().muteMicrophone, "Mute mic");
        add(face().cameraMenu, "camera menu");
        add(face().microphoneMenu, "microphone menu");
        add(face().cancel, "Cancel");
        add(face().startNow, "Start now");
        add(face().done, "Done");
        add(face().continueAnyway, "Continue anyway");
        return names;
    }
    bool escape() const {
        // The result tells whether a shortcut took the key. A true means the panel handled Escape,
        // a false that the key was left for others.
        return qt_sendShortcutOverrideEvent(window.get(), 0, Qt::Key_Escape, Qt::NoModifier, {}, false, 1);
    }

    // Owns the view that the plain pointer below refers to, so view is good only as long as this
    // window.
    std::unique_ptr<QWidget> window;
    RecorderView* view = nullptr;
};

TEST(StartupPanelFace, LaysOutTheModelsStartUpState) {
    using Names = std::vector<std::string>;
    FakeRecorderModel model;
    // Set before the window is built, so the first checks cover the state the face starts with.
    // The later ones cover its updates through publish().
    model.state = counting();
    StartupWindow panel(model);
    // The same face object is read to the end of the test, so the checks also show that its
    // widgets are updated in place.
    const auto& face = panel.face();
    EXPECT_EQ(face.face->size(), QSize(470, 132));
    EXPECT_EQ(face.title->text(), "Starting in 3");
    EXPECT_EQ(face.detail->text(), "Desk Mic");
    EXPECT_EQ(face.badge->icon(), "mic");
    // The detail is muted ink as long as nothing is wrong. It takes the warning colour once an
    // issue appears, as checked further down.
    EXPECT_EQ(face.detail->color(), RecorderPanelPalette::ink.withOpacity(0.55));
    EXPECT_EQ(panel.shown(), (Names{"Change microphone", "Mute mic", "Cancel", "Start now"}));
    EXPECT_TRUE(face.startNow->panelStyle().prominent);
    EXPECT_FALSE(face.cancel->panelStyle().prominent);
    // The names for screen readers are fuller than the labels: "Mute mic" is announced as "Mute
    // microphone".
    EXPECT_EQ(face.muteMicrophone->accessibleName(), "Mute microphone");
    EXPECT_EQ(face.cancel->accessibleName(), "Cancel startup");

    // The count goes on: the digits keep their place.
    model.publish([](State& s) { s.countdownValue = 2; });
    EXPECT_EQ(face.title->text(), "Starting in 2");
    // "1" is as wide as "8", which needs digits of equal width. With proportional ones the title
    // would shift at each second of the count.
    EXPECT_EQ(face.title->textWidth("Starting in 1"), face.title->textWidth("Starting in 8"));
    // Straight after the change the new text is still fading in, so the value lies under 1. The
    // next line runs the event loop until the fade has reached 1.
    EXPECT_LT(face.title->fade(), 1);
    ASSERT_TRUE(ui::processEventsUntil([&] { return face.title->fade() == 1; }));

    model.publish([](State& s) {
        s.startupReview = Review::camera;
        s.cameraStartupWarning = CameraStartupIssue::frozen();
    });
    EXPECT_EQ(face.title->text(), "Check your camera");
    EXPECT_EQ(face.detail->text(), "The image from Desk Cam hasn\u2019t changed.");
    EXPECT_EQ(face.badge->icon(), "video.slash");
    EXPECT_EQ(face.detail->color(), RecorderPanelPalette::warning);
    // The count-in's buttons are gone, and Cancel is the one that stays. It is in each list of
    // this test.
    EXPECT_EQ(panel.shown(), (Names{"camera menu", "Cancel", "Continue anyway"}));
    EXPECT_EQ(face.cameraMenu->width(), 210);
    EXPECT_EQ(face.cameraMenu->settingLabel().value(), "Desk Cam");
    EXPECT_TRUE(face.cameraMenu->settingLabel().inPanel());

    model.publish([](State& s) {
        s.startupReview = Review::chooseMicrophone;
        // The warning is cleared along with the change of review, so the face returns to a state
        // without an issue in a single update.
        s.cameraStartupWarning.reset();
    });
    EXPECT_EQ(panel.shown(), (Names{"microphone menu", "Cancel", "Done"}));
    EXPECT_EQ(face.microphoneMenu->width(), 210);
    EXPECT_TRUE(face.microphoneMenu->settingLabel().inPanel());

    // Three fields change in one publish, so the face goes straight from the review to the capture
    // start without laying out a state in between.
    model.publish([](State& s) {
        s.startupReview.reset();
        s.captureStarting = true;
        s.countdownValue = 0;
    });
    EXPECT_EQ(face.title->text(), "Preparing recording\u2026");
    // Once capture starts, cancelling is the one choice left. The Escape test below relies on the
    // same state.
    EXPECT_EQ(panel.shown(), (Names{"Cancel"}));
}

TEST(StartupPanelFace, ButtonsCallTheModel) {
    FakeRecorderModel model;
    model.state = counting();
    StartupWindow panel(model);
    const auto& face = panel.face();

    face.changeMicrophone->click();
    // The call is noted by the time click() returns, with no event loop run in between. Cancel, at
    // the end of this test, behaves differently.
    EXPECT_EQ(model.calls, (std::vector<std::string>{"chooseStartupMicrophone()"}));
    face.muteMicrophone->click();
    // Muting here means that the recording has no microphone: the selection is emptied and no
    // separate flag is checked.
    EXPECT_EQ(model.state.selectedMicrophone, nullptr);

    // "Start now" only skips a count-in that runs freely.
    model.publish([](State& s) { s.startupReview = Review::microphone; });
    // The click is made from code, whatever the face shows at that moment, so the check covers the
    // rule itself and not just a hidden button.
    face.startNow->click();
    EXPECT_FALSE(model.state.countdownSkipped);
    // The review is cleared in the same step, so now the recording phase alone must keep the count
    // from being skipped.
    model.publish([](State& s) {
        s.startupReview.reset();
        s.phase = RecorderModel::Phase::recording;
    });
    face.startNow->click();
    EXPECT_FALSE(model.state.countdownSkipped);
    model.publish([](State& s) { s.phase = RecorderModel::Phase::countdown; });
    // Both obstacles are gone: the phase is the countdown and no review is open. The same click
    // now skips the count.
    face.startNow->click();
    EXPECT_TRUE(model.state.countdownSkipped);

    model.calls.clear();
    model.publish([](State& s) { s.startupReview = Review::chooseMicrophone; });
    // "Done" after choosing a microphone and "Continue anyway" after a warning lead to the same
    // model call, which is why the expected list holds it twice.
    face.done->click();
    model.publish([](State& s) {
        s.startupReview = Review::microphone;
        s.microphoneStartupIssue = MicrophoneStartupIssue::problem(MicProblem::silent);
    });
    face.continueAnyway->click();
    EXPECT_EQ(model.calls,
              (std::vector<std::string>{"continueAfterStartupReview()", "continueAfterStartupReview()"}));

    model.calls.clear();
    face.cancel->click();
    EXPECT_TRUE(model.calls.empty()) << "the stop runs as a task of its own";
    // The queued stop gets its turn here. One entry is expected afterwards, so a single click must
    // not stop twice.
    StartupWindow::settle();
    EXPECT_EQ(model.calls, (std::vector<std::string>{"handle(stop)"}));
}

TEST(StartupPanelFace, EscapeCancelsAlsoWhileCaptureStarts) {
    FakeRecorderModel model;
    model.state = counting();
    // The strictest state for the key, since the face then offers nothing but Cancel.
    model.state.captureStarting = true;
    StartupWindow panel(model);
    // A precondition of the key path: if another window were active, Escape would not reach the
    // panel and the next check would fail for the wrong reason.
    ASSERT_EQ(QApplication::activeWindow(), panel.window.get());
    EXPECT_TRUE(panel.escape());
    // Waits because the stop runs as a task after the key was taken. The count of 1 also demands
    // that one press gives one stop.
    ASSERT_TRUE(ui::processEventsUntil([&] { return model.count("handle(stop)") == 1; }));

    // Off the start-up face the key is not the panel's.
    model.publish([](State& s) { s.phase = RecorderModel::Phase::recording; });
    // Gives the view time to leave the start-up face before the key is sent again.
    StartupWindow::settle();
    EXPECT_FALSE(panel.escape());
}

}  // namespace
}  // namespace kiv::recorder
