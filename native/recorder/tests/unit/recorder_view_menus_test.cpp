// The panel's menus against a fake model: what each label and menu shows for a state, and which
// model member each item calls. Menus are built and their actions triggered; none is opened.
#include <gtest/gtest.h>

#include <QActionGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_recorder_model.hpp"
#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/recorder/panel/recorder_view_menus.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Menus = RecorderViewMenus;
using Mode = RecorderModel::Mode;
using State = FakeRecorderModel::State;
using foundation::Rect;

// One screen with id 1. Sources made by display(1) carry no name, so the title "Studio Display" on
// their rows and in the label has to be looked up in this list by id.
const std::vector<capture::ScreenInfo> kScreens{{1, "Studio Display", Rect::make(0, 0, 1512, 982), 1, {}}};

// Each call builds a new source with the same frame, so calling it twice with one id gives two
// list entries that share that id.
CaptureSource display(uint32_t id) {
    return CaptureSource::display({id, Rect::make(0, 0, 1512, 982), 1});
}
// The rectangle starts at (10, 20) and measures 640 by 360. The size is what the row and the label
// show, as "Area 640 × 360"; the origin appears in neither.
CaptureSource area(uint32_t id) {
    return CaptureSource::area({id, Rect::make(0, 0, 1512, 982), 1}, {id, Rect::make(10, 20, 640, 360)});
}
// The owner's name and the window's title together make the row text: "Mail" and "Inbox" give
// "Mail — Inbox". With id 7 the source's own id reads "window:7".
CaptureSource window(uint32_t id, std::string title) {
    capture::ShareableWindow w;
    w.windowID = id;
    w.frame = Rect::make(0, 0, 800, 600);
    w.title = std::move(title);
    w.owningApplication = capture::ShareableApplication{310, "Mail"};
    return CaptureSource::window(std::move(w));
}

// One menu item as a line: "-" for a divider, "[title]" for a section, "title >" for a submenu,
// otherwise the title with "*" when checked and "(off)" when disabled.
std::string line(const QAction* action) {
    // Qt stores a menu section as a separator action that has a text, so the separator test must
    // come first and the text then tells a section from a plain divider.
    if (action->isSeparator())
        return action->text().isEmpty() ? "-" : "[" + action->text().toStdString() + "]";
    std::string text = action->text().toStdString();
    // Returns before the suffixes are added, so a submenu's checked or disabled state does not
    // show in the expected lists.
    if (action->menu()) return text + " >";
    // The mark comes before the disabled suffix, so an item with both reads "4K * (off)". The
    // expected lists rely on this order.
    if (action->isChecked()) text += " *";
    if (!action->isEnabled()) text += " (off)";
    return text;
}

// Comparing the whole list, in menu order, also catches an extra, missing or moved item, which a
// lookup by title would miss.
std::vector<std::string> lines(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* action : menu.actions()) out.push_back(line(action));
    return out;
}

// Matches the exact text and returns the first hit, so a title that occurs twice gives the upper
// item. A missing title is recorded with ADD_FAILURE because the fatal ASSERT macros need a
// function that returns void. The caller then gets null.
QAction* item(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions()) {
        if (action->text() == title) return action;
    }
    ADD_FAILURE() << "no item " << title.toStdString();
    return nullptr;
}

// The title must name an item that has a submenu, as both pointers are followed without a check.
// Use the reference only while the outer menu still holds that item.
QMenu& submenu(const QMenu& menu, const QString& title) {
    return *item(menu, title)->menu();
}

// Builds a menu anew with `fill`.
struct BuiltMenu {
    // A template, so that any callable taking a QMenu& fits without being wrapped in a
    // std::function.
    template <class Fill>
    explicit BuiltMenu(Fill fill) {
        // The member is already constructed here, before the constructor body runs, so the filler
        // starts with an empty menu.
        fill(menu);
    }
    // Kept as a member so the actions outlive the filling and can be triggered later. Their
    // handlers may refer to the model, so the tests declare the model before the BuiltMenu, which
    // makes it the last to be destroyed.
    QMenu menu;
};

// Some actions log their model call only once the event loop has run. Refreshing, copying the
// report and asking for access are checked after this turn, while plain picks are checked straight
// after trigger().
void turnLoop() {
    ui::processEventsFor(20ms);
}

TEST(SourceMenu, LabelAndRowsFollowTheModel) {
    FakeRecorderModel model;
    EXPECT_EQ(Menus::sourceLabel(model, kScreens), (MenuLabel{"display", "Choose source"}));
    // The value is 0.08 both with no source and with a display chosen. Choosing an area raises it
    // to 0.16, as checked further down.
    EXPECT_EQ(Menus::areaButtonRest(model), 0.08);

    // The rows keep this order, and the repeated display(1) gets a row of its own. Rows are picked
    // by index below: 0 is the area, 1 the display, 2 the window.
    model.state.listedSources = {area(1), display(1), window(7, "Inbox"), display(1)};
    model.state.selectedSource = display(1);
    EXPECT_EQ(Menus::sourceLabel(model, kScreens), (MenuLabel{"display", "Studio Display"}));
    EXPECT_EQ(Menus::areaButtonRest(model), 0.08);
    {
        BuiltMenu built([&](QMenu& m) { Menus::fillSourceMenu(m, model, kScreens); });
        // The stored area first; of two sources with one id only the first is checked.
        EXPECT_EQ(lines(built.menu),
                  (std::vector<std::string>{"Area 640 \u00d7 360", "Studio Display *", "Mail \u2014 Inbox",
                                            "Studio Display", "-", "Select Area\u2026", "Refresh"}));
        built.menu.actions()[0]->trigger();
        // Fatal, because the next line follows the optional.
        ASSERT_TRUE(model.state.selectedSource);
        EXPECT_TRUE(model.state.selectedSource->asArea());
    }
    EXPECT_EQ(Menus::sourceLabel(model, kScreens), (MenuLabel{"rectangle.dashed", "Area 640 \u00d7 360"}));
    EXPECT_EQ(Menus::areaButtonRest(model), 0.16);
    {
        // A fresh menu is needed to show the new selection, since a filled one does not change
        // when the model does.
        BuiltMenu built([&](QMenu& m) { Menus::fillSourceMenu(m, model, kScreens); });
        // The window's row; then it vanishes before the next pick arrives.
        built.menu.actions()[2]->trigger();
        EXPECT_EQ(model.state.selectedSource->id(), "window:7");
        // The menu stays as it was filled, so row 2 still stands for window 7 although the list no
        // longer has it. The pick has to be resolved against the current list when it arrives.
        // Finding nothing, it clears the selection, which held that same window a moment ago, and
        // the label falls back to "Choose source".
        model.state.listedSources = {display(1)};
        built.menu.actions()[2]->trigger();
        EXPECT_FALSE(model.state.selectedSource);
        EXPECT_EQ(Menus::sourceLabel(model, kScreens).value, "Choose source");

        item(built.menu, "Select Area\u2026")->trigger();
        item(built.menu, "Refresh")->trigger();
        // Both items have been triggered, but just the area call is logged so far. The refresh
        // starts from the event loop, so "refresh()" appears after the turn below, and second.
        EXPECT_EQ(model.calls, std::vector<std::string>{"chooseArea()"});
        turnLoop();
        EXPECT_EQ(model.calls, (std::vector<std::string>{"chooseArea()", "refresh()"}));
    }
}

TEST(SourceMenu, PickOfASharedIdSelectsTheFirstSource) {
    FakeRecorderModel model;
    // Two sources share the id "display:2"; the first is the one a pick selects.
    auto first = display(2);
    // Same id, different frame. The frame is what the last check uses to tell the two apart: (0,
    // 0, 1512, 982) for the first against (1512, 0, 800, 600) here.
    auto second = CaptureSource::display({2, Rect::make(1512, 0, 800, 600), 2});
    model.state.listedSources = {first, second};
    BuiltMenu built([&](QMenu& m) { Menus::fillSourceMenu(m, model, kScreens); });
    // Triggers the second row on purpose. A pick is resolved by id and the first match wins, so
    // the result is the source of the row above.
    built.menu.actions()[1]->trigger();
    ASSERT_TRUE(model.state.selectedSource);
    EXPECT_EQ(model.state.selectedSource->asDisplay()->display.frame, first.asDisplay()->display.frame);
}

// The delay item is enabled when three things hold together: a camera is chosen, the mode is
// screen and camera, and voice sync is on. The second row meets them all, and the first, third and
// fourth each break one. The fake starts in screen-and-camera mode with sync on and no camera, so
// a row states just what differs from that.
TEST(CameraMenu, ItemsFollowTheModelState) {
    const struct {
        const char* name;
        // Runs after the two cameras are put in the model, so s.cameras[0] and s.cameras[1] may be
        // used here.
        std::function<void(State&)> state;
        std::vector<std::string> items;
    } cases[] = {
        {"no camera",
         [](State&) {},
         {"Camera A", "Camera B", "-", "Hide camera preview", "Preview size >", "-",
          "Camera delay\u2026 (off)", "Refresh camera formats", "Copy camera capture report"}},
        {"camera, sync on, screen and camera",
         [](State& s) { s.selectedCamera = s.cameras[1]; },
         {"Camera A", "Camera B *", "-", "Hide camera preview", "Preview size >", "-", "Camera delay\u2026",
          "Refresh camera formats", "Copy camera capture report"}},
        {"camera mode",
         [](State& s) {
             s.selectedCamera = s.cameras[0];
             s.mode = Mode::camera;
         },
         {"Camera A *", "Camera B", "-", "Hide camera preview", "Preview size >", "-",
          "Camera delay\u2026 (off)", "Refresh camera formats", "Copy camera capture report"}},
        {"voice sync off",
         [](State& s) {
             s.selectedCamera = s.cameras[0];
             s.syncsCameraToVoice = false;
         },
         {"Camera A *", "Camera B", "-", "Hide camera preview", "Preview size >", "-",
          "Camera delay\u2026 (off)", "Refresh camera formats", "Copy camera capture report"}},
        {"hidden preview with a mode issue",
         [](State& s) {
             // A mode issue blocks showing the preview but not hiding it. With the preview hidden
             // the item reads "Show camera preview (off)"; the last row has the same issue with
             // the preview visible, and "Hide camera preview" stays enabled.
             s.cameraPreviewVisible = false;
             s.cameraModeIssue = "This camera offers no supported resolution and frame rate.";
         },
         {"Camera A", "Camera B", "-", "Show camera preview (off)", "Preview size >", "-",
          "Camera delay\u2026 (off)", "Refresh camera formats", "Copy camera capture report"}},
        {"shown preview with a mode issue",
         [](State& s) { s.cameraModeIssue = "This camera offers no supported resolution and frame rate."; },
         {"Camera A", "Camera B", "-", "Hide camera preview", "Preview size >", "-",
          "Camera delay\u2026 (off)", "Refresh camera formats", "Copy camera capture report"}},
    };
    for (const auto& c : cases) {
        // A new model for each row, so no row sees the state an earlier one set.
        FakeRecorderModel model;
        model.state.cameras = {fakeCamera("A"), fakeCamera("B")};
        c.state(model.state);
        BuiltMenu built([&](QMenu& m) { Menus::fillCameraMenu(m, model, [] {}); });
        EXPECT_EQ(lines(built.menu), c.items) << c.name;
    }
}

TEST(CameraMenu, ActionsCallTheModel) {
    FakeRecorderModel model;
    model.state.cameras = {fakeCamera("A"), fakeCamera("B")};
    EXPECT_EQ(Menus::cameraLabel(model), (MenuLabel{"camera", "Camera"}));
    // The delay item reports to the callback given to the filler, not to the model, so the test
    // counts the calls itself.
    int delayOpened = 0;
    BuiltMenu built([&](QMenu& m) { Menus::fillCameraMenu(m, model, [&] { ++delayOpened; }); });

    built.menu.actions()[1]->trigger();
    EXPECT_EQ(model.state.selectedCamera, model.state.cameras[1]);
    EXPECT_EQ(Menus::cameraLabel(model).value, "Camera B");

    QMenu& sizes = submenu(built.menu, "Preview size");
    // The row index is one less than the scale: the fake starts at 1, which is checked, and row 2
    // below sets 3.
    EXPECT_EQ(lines(sizes), (std::vector<std::string>{"1\u00d7 *", "2\u00d7", "3\u00d7"}));
    sizes.actions()[2]->trigger();
    EXPECT_EQ(model.state.cameraPreviewScale, 3);

    item(built.menu, "Hide camera preview")->trigger();
    EXPECT_FALSE(model.state.cameraPreviewVisible);

    // The menu was filled before a camera was chosen, so this item is still disabled although
    // Camera B is selected by now. Qt ignores trigger() on an action that was explicitly disabled,
    // hence the change by hand.
    item(built.menu, "Camera delay\u2026")->setEnabled(true);
    item(built.menu, "Camera delay\u2026")->trigger();
    EXPECT_EQ(delayOpened, 1);

    item(built.menu, "Refresh camera formats")->trigger();
    // The exact comparison also shows that choosing a camera, a size and hiding the preview logged
    // no call. The cameras are reread at once, and the preview is prepared later, from the event
    // loop.
    EXPECT_EQ(model.calls, std::vector<std::string>{"refreshCameras(reloadFormats: true)"});
    turnLoop();
    EXPECT_EQ(model.calls,
              (std::vector<std::string>{"refreshCameras(reloadFormats: true)", "prepareCameraPreview()"}));
}

// The mode changes in one case: the camera is under review and the mode is screen, which becomes
// screen and camera. Camera mode already records the camera, so it stays. A microphone review, or
// none, leaves the mode alone, but the camera is still selected in every row.
TEST(CameraMenu, PickingACameraDuringTheCameraReviewBringsTheCameraBack) {
    const struct {
        std::optional<CaptureStartupReview> review;
        Mode mode;
        Mode after;
    } cases[] = {
        {CaptureStartupReview::camera, Mode::screen, Mode::screenCamera},
        {CaptureStartupReview::camera, Mode::camera, Mode::camera},
        {CaptureStartupReview::microphone, Mode::screen, Mode::screen},
        {std::nullopt, Mode::screen, Mode::screen},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        model.state.cameras = {fakeCamera("A")};
        model.state.startupReview = c.review;
        model.state.mode = c.mode;
        // Filled after the review and the mode are set, because the menu is built for the state it
        // finds. Row 0 is the one camera.
        BuiltMenu built([&](QMenu& m) { Menus::fillStartupCameraMenu(m, model); });
        built.menu.actions()[0]->trigger();
        EXPECT_EQ(model.state.selectedCamera, model.state.cameras[0]);
        EXPECT_EQ(model.state.mode, c.after);
    }
}

TEST(CameraMenu, CopiesTheCaptureReportOrReportsTheFailure) {
    // The clipboard is shared by the whole process, so the test first puts a known text there.
    // Finding "before" later proves that nothing was written.
    QClipboard& clipboard = *QGuiApplication::clipboard();
    FakeRecorderModel model;
    model.state.cameras = {fakeCamera("A")};
    BuiltMenu built([&](QMenu& m) { Menus::fillCameraMenu(m, model, [] {}); });
    QAction* copy = item(built.menu, "Copy camera capture report");

    clipboard.setText(QStringLiteral("before"));
    // No camera: nothing is asked.
    copy->trigger();
    // Let the loop run before checking that nothing happened; otherwise a request made late would
    // go unnoticed.
    turnLoop();
    EXPECT_TRUE(model.camera.reportsAsked.empty());
    EXPECT_EQ(clipboard.text(), "before");

    // A camera the engine does not know.
    model.state.selectedCamera = model.state.cameras[0];
    copy->trigger();
    turnLoop();
    // The engine is asked for the chosen camera's report, but the fake has none to give yet. The
    // failure goes to the model's error and the clipboard keeps its old text.
    EXPECT_EQ(model.camera.reportsAsked, std::vector<std::string>{"A"});
    EXPECT_EQ(model.state.error, "The selected camera is unavailable.");
    EXPECT_EQ(clipboard.text(), "before");

    // Cleared so that the last check can tell that a successful copy sets no error.
    model.state.error.reset();
    // A text with line breaks, indentation and quotes, to show that the report reaches the
    // clipboard unchanged.
    model.camera.report = "{\n  \"camera\" : \"A\"\n}";
    copy->trigger();
    turnLoop();
    EXPECT_EQ(clipboard.text().toStdString(), *model.camera.report);
    EXPECT_FALSE(model.state.error);
}

TEST(CameraMenu, EnableCameraAsksThenSyncsThePreview) {
    FakeRecorderModel model;
    EXPECT_TRUE(Menus::cameraAccessGranted(model));
    model.access.setCamera(CaptureAccess::denied);
    EXPECT_FALSE(Menus::cameraAccessGranted(model));
    std::vector<std::string> order;
    // The callback copies the call log at the moment it runs. Finding "requestCamera()" in the
    // copy proves that the request came first. If the callback ran too early, or not at all, the
    // copy would be empty and the check would fail.
    Menus::enableCamera(model, [&] { order = model.calls; });
    turnLoop();
    EXPECT_EQ(order, std::vector<std::string>{"requestCamera()"});
}

TEST(StartupCameraMenu, LabelAndItemsByMode) {
    // In screen mode the label ignores the chosen camera, although its row stays checked, and
    // there is no item to check it again. Camera mode lacks "Record screen only", as it has no
    // screen to fall back on. Screen and camera offers both, and its label asks for a camera when
    // none is chosen.
    const struct {
        Mode mode;
        bool withCamera;
        const char* label;
        std::vector<std::string> items;
    } cases[] = {
        {Mode::screen, true, "Screen only", {"Camera A *", "-", "Record screen only"}},
        {Mode::screenCamera,
         true,
         "Camera A",
         {"Camera A *", "Check camera again", "-", "Record screen only"}},
        {Mode::screenCamera,
         false,
         "Choose camera",
         {"Camera A", "Check camera again", "-", "Record screen only"}},
        {Mode::camera, true, "Camera A", {"Camera A *", "Check camera again"}},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        model.state.cameras = {fakeCamera("A")};
        model.state.mode = c.mode;
        if (c.withCamera) model.state.selectedCamera = model.state.cameras[0];
        EXPECT_EQ(Menus::startupCameraLabel(model), (MenuLabel{"video", c.label}));
        BuiltMenu built([&](QMenu& m) { Menus::fillStartupCameraMenu(m, model); });
        EXPECT_EQ(lines(built.menu), c.items) << c.label;
        // This is the one mode whose menu has both items; in the others item() would report a
        // missing title. Both calls are logged without a turn of the event loop.
        if (c.mode == Mode::screenCamera) {
            item(built.menu, "Check camera again")->trigger();
            item(built.menu, "Record screen only")->trigger();
            EXPECT_EQ(model.calls, (std::vector<std::string>{"retryStartupCamera()",
                                                             "recordScreenOnlyAfterCameraWarning()"}));
        }
    }
}

TEST(MicrophoneMenu, PickerWithAccessButtonsWithout) {
    FakeRecorderModel model;
    model.state.microphones = {fakeMicrophone("m1"), fakeMicrophone("m2")};
    EXPECT_EQ(Menus::microphoneLabel(model), (MenuLabel{"mic", "No microphone"}));
    {
        BuiltMenu built([&](QMenu& m) { Menus::fillMicrophoneMenu(m, model); });
        EXPECT_EQ(lines(built.menu), (std::vector<std::string>{"No microphone *", "Mic m1", "Mic m2"}));
        // Row 0 is "No microphone", so microphone n sits in row n + 1 and row 2 is m2.
        built.menu.actions()[2]->trigger();
        EXPECT_EQ(model.state.selectedMicrophone, model.state.microphones[1]);
        EXPECT_EQ(Menus::microphoneLabel(model).value, "Mic m2");
        built.menu.actions()[0]->trigger();
        EXPECT_FALSE(model.state.selectedMicrophone);
    }

    // The selection stays while access is taken away, which shows that the label looks at access
    // first: it reads "Enable microphone", not "Mic m1".
    model.state.selectedMicrophone = model.state.microphones[0];
    model.access.setMicrophone(CaptureAccess::notDetermined);
    EXPECT_EQ(Menus::microphoneLabel(model).value, "Enable microphone");
    BuiltMenu built([&](QMenu& m) { Menus::fillMicrophoneMenu(m, model); });
    EXPECT_EQ(lines(built.menu), (std::vector<std::string>{"Enable microphone", "No microphone"}));
    built.menu.actions()[0]->trigger();
    turnLoop();
    EXPECT_EQ(model.calls, std::vector<std::string>{"requestMicrophone()"});
    // Clearing the choice works without access too. The label then reads "No microphone" although
    // access is still undetermined, so "Enable microphone" is shown just while a microphone is
    // selected.
    built.menu.actions()[1]->trigger();
    EXPECT_FALSE(model.state.selectedMicrophone);
    EXPECT_EQ(Menus::microphoneLabel(model).value, "No microphone");
}

TEST(QualityMenu, LabelByMode) {
    FakeRecorderModel model;
    EXPECT_EQ(Menus::qualityLabel(model), (MenuLabel{"slider.horizontal.3", "1080p \u00b7 30 fps"}));
    model.state.screenQuality = ScreenQuality::uhd4K;
    model.state.frameRate = 60;
    EXPECT_EQ(Menus::qualityLabel(model).value, "4K \u00b7 60 fps");
    // The screen values stay at 4K and 60, so a label of "720p · 25 fps" can come from nothing but
    // the camera's own pair.
    model.state.mode = Mode::camera;
    model.state.cameraQuality = CameraQuality::hd720;
    model.state.cameraFrameRate = 25;
    EXPECT_EQ(Menus::qualityLabel(model).value, "720p \u00b7 25 fps");
}

TEST(QualityMenu, GroupsByMode) {
    // This group ends with its divider and the camera group does not, so the cases below add the
    // dividers that a mode needs between the groups.
    const std::vector<std::string> screenGroup{"Screen quality >", "Screen frame rate >", "-"};
    // The codecs stand directly under their section instead of in a submenu. The closing note is a
    // disabled item, so it can be read but not chosen.
    const std::vector<std::string> cameraGroup{
        "Camera quality >",
        "Camera frame rate >",
        "[Camera recording]",
        "H.264 *",
        "ProRes 422",
        "ProRes 422 HQ",
        "ProRes makes larger files. Log must come from the camera. (off)"};
    // The last item is disabled because automatic transcription is off in a new model.
    const std::vector<std::string> rest{"Countdown >",
                                        "-",
                                        "Floating controls while recording",
                                        "-",
                                        "[After recording]",
                                        "Reveal in Finder instead of importing",
                                        "Transcribe automatically",
                                        "Remove pauses and filler words (off)"};
    // Strings the groups together in the given order and adds nothing between them, so each
    // divider in a result comes from one of the parts.
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // The sync switch needs both recordings, so it appears in one mode. System audio goes with the
    // screen and is absent in camera mode.
    const struct {
        Mode mode;
        std::vector<std::string> items;
    } cases[] = {
        {Mode::screenCamera,
         join({screenGroup, cameraGroup, {"Sync camera to voice *", "-", "System audio *"}, rest})},
        {Mode::screen, join({screenGroup, {"System audio *"}, rest})},
        {Mode::camera, join({cameraGroup, {"-"}, rest})},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        model.state.mode = c.mode;
        BuiltMenu built([&](QMenu& m) { Menus::fillQualityMenu(m, model); });
        EXPECT_EQ(lines(built.menu), c.items) << int(c.mode);
    }
}

TEST(QualityMenu, PickersWriteTheModel) {
    FakeRecorderModel model;
    // Set before filling, as the issue becomes an item with the message as its title. A null from
    // item() would mean that it is missing.
    model.state.cameraModeIssue = "This camera offers no supported resolution and frame rate.";
    BuiltMenu built([&](QMenu& m) { Menus::fillQualityMenu(m, model); });
    EXPECT_NE(item(built.menu, "This camera offers no supported resolution and frame rate."), nullptr);

    QMenu& screenQuality = submenu(built.menu, "Screen quality");
    EXPECT_EQ(lines(screenQuality), (std::vector<std::string>{"Full HD (1080p) *", "4K"}));
    // Picks write to the model but do not refill this menu, so the submenu references and the
    // unticked rows stay usable to the end of the test.
    screenQuality.actions()[1]->trigger();
    EXPECT_EQ(model.state.screenQuality, ScreenQuality::uhd4K);
    QMenu& rates = submenu(built.menu, "Screen frame rate");
    EXPECT_EQ(lines(rates), (std::vector<std::string>{"30 fps *", "60 fps"}));
    rates.actions()[1]->trigger();
    EXPECT_EQ(model.state.frameRate, 60);

    item(built.menu, "ProRes 422 HQ")->trigger();
    EXPECT_EQ(model.state.cameraCodec, CameraCodec::proRes422HQ);
    QMenu& countdown = submenu(built.menu, "Countdown");
    EXPECT_EQ(lines(countdown), (std::vector<std::string>{"None", "3s *", "5s", "10s"}));
    // Row 3 is "10s"; the checked "3s" of a new model is row 1.
    countdown.actions()[3]->trigger();
    EXPECT_EQ(model.state.countdown, RecorderCountdown::ten);

    // The first two switches start on and the third starts off, so one trigger flips each: false,
    // false, true.
    item(built.menu, "Sync camera to voice")->trigger();
    item(built.menu, "System audio")->trigger();
    item(built.menu, "Floating controls while recording")->trigger();
    EXPECT_FALSE(model.state.syncsCameraToVoice);
    EXPECT_FALSE(model.state.includeSystemAudio);
    EXPECT_TRUE(model.state.showsFloatingControls);
}

TEST(QualityMenu, CameraQualityAndRateRespectWhatTheCameraOffers) {
    FakeRecorderModel model;
    BuiltMenu built([&](QMenu& m) { Menus::fillQualityMenu(m, model); });
    QMenu& qualities = submenu(built.menu, "Camera quality");
    EXPECT_EQ(lines(qualities), (std::vector<std::string>{"720p", "1080p *", "4K"}));
    // The checked item does nothing.
    qualities.actions()[1]->trigger();
    // 1080p is already the quality, so no reconciling is asked for. The different choice below
    // writes the value first and logs exactly one call.
    EXPECT_TRUE(model.calls.empty());
    qualities.actions()[2]->trigger();
    EXPECT_EQ(model.state.cameraQuality, CameraQuality::uhd4K);
    EXPECT_EQ(model.calls, std::vector<std::string>{"reconcileCameraMode()"});

    QMenu& rates = submenu(built.menu, "Camera frame rate");
    EXPECT_EQ(lines(rates), (std::vector<std::string>{"24 fps", "25 fps", "30 fps *", "50 fps", "60 fps"}));
    rates.actions()[4]->trigger();
    EXPECT_EQ(model.state.cameraFrameRate, 60);

    // A camera without these modes: the items are disabled and a choice arriving anyway changes
    // nothing.
    model.state.supportsCameraModes = false;
    // The picks above have logged calls, which would hide whether the unsupported ones add any.
    model.calls.clear();
    // A second menu, because the first was filled while the modes were supported and keeps its
    // enabled items.
    BuiltMenu without([&](QMenu& m) { Menus::fillQualityMenu(m, model); });
    QMenu& unsupported = submenu(without.menu, "Camera quality");
    // 4K stays checked although it is disabled: the earlier choice is kept and shown, not replaced
    // by one the camera can do.
    EXPECT_EQ(lines(unsupported), (std::vector<std::string>{"720p (off)", "1080p (off)", "4K * (off)"}));
    unsupported.actions()[0]->trigger();
    submenu(without.menu, "Camera frame rate").actions()[0]->trigger();
    EXPECT_EQ(model.state.cameraQuality, CameraQuality::uhd4K);
    EXPECT_EQ(model.state.cameraFrameRate, 60);
    EXPECT_TRUE(model.calls.empty());
}

TEST(QualityMenu, AfterRecordingTogglesDisableEachOtherAndKeepTheirValues) {
    const struct {
        // Revealing in Finder disables both later steps, even with transcription on as in the
        // first row. Removing pauses also needs transcription, so the second row disables that
        // item alone. The third row has nothing in the way.
        bool reveal, transcribe, removePauses;
        bool transcribeEnabled, removeEnabled;
    } cases[] = {
        {true, true, true, false, false},
        {false, false, true, true, false},
        {false, true, false, true, true},
    };
    for (const auto& c : cases) {
        FakeRecorderModel model;
        model.state.revealsInFinder = c.reveal;
        model.state.transcribesAutomatically = c.transcribe;
        model.state.removesPausesAutomatically = c.removePauses;
        BuiltMenu built([&](QMenu& m) { Menus::fillQualityMenu(m, model); });
        QAction* transcribe = item(built.menu, "Transcribe automatically");
        QAction* remove = item(built.menu, "Remove pauses and filler words");
        EXPECT_EQ(transcribe->isEnabled(), c.transcribeEnabled);
        EXPECT_EQ(remove->isEnabled(), c.removeEnabled);
        // Disabled is not the same as off: the first two rows expect a disabled item that is still
        // checked, so the choice returns when the item is enabled again.
        EXPECT_EQ(transcribe->isChecked(), c.transcribe);
        EXPECT_EQ(remove->isChecked(), c.removePauses);
        EXPECT_EQ(model.state.removesPausesAutomatically, c.removePauses);
    }
    FakeRecorderModel model;
    BuiltMenu built([&](QMenu& m) { Menus::fillQualityMenu(m, model); });
    item(built.menu, "Reveal in Finder instead of importing")->trigger();
    // A menu filled now would have this item disabled, since revealing was just turned on. This
    // one was filled earlier, so its item is still enabled and the trigger reaches the model.
    item(built.menu, "Transcribe automatically")->trigger();
    EXPECT_TRUE(model.state.revealsInFinder);
    EXPECT_TRUE(model.state.transcribesAutomatically);
}

TEST(PanelMenuButton, RebuildsItsMenuAndLabelOnModelChanges) {
    FakeRecorderModel model;
    model.state.microphones = {fakeMicrophone("m1")};
    // The button calls these closures again whenever it rebuilds, and they refer to the model, so
    // the model is declared first and outlives the button.
    PanelMenuButton button(
        model, Menus::kMicrophoneMenuWidth, false, [&] { return Menus::microphoneLabel(model); },
        [&](QMenu& m) { Menus::fillMicrophoneMenu(m, model); });
    EXPECT_EQ(button.width(), 126);
    EXPECT_EQ(button.settingLabel().value(), "No microphone");
    // The button reuses one menu: this reference shows the new rows after the second buildMenu()
    // below.
    QMenu& menu = button.buildMenu();
    // Choosing from the menu rebuilds nothing while it is closed and drops its actions safely.
    menu.actions()[1]->trigger();
    // The label follows the choice at once, without a turn of the event loop or a rebuilt menu.
    EXPECT_EQ(button.settingLabel().value(), "Mic m1");
    EXPECT_EQ(button.settingLabel().icon(), "mic");
    button.buildMenu();
    EXPECT_EQ(lines(menu), (std::vector<std::string>{"No microphone", "Mic m1 *"}));
    turnLoop();
    // Checked after the loop has run, so that any late clean-up of the replaced actions is
    // finished: the two new rows must survive it.
    EXPECT_EQ(menu.actions().size(), 2);

    // Open, the menu follows the model.
    button.click();
    // click() has returned with the menu still open, so the test can change the model underneath
    // it.
    ASSERT_TRUE(menu.isVisible());
    model.publish([&](State& s) { s.microphones.push_back(fakeMicrophone("m2")); });
    EXPECT_EQ(lines(menu), (std::vector<std::string>{"No microphone", "Mic m1 *", "Mic m2"}));
    // Closed, and the loop turned once more, before the button is destroyed at the end of the
    // scope.
    menu.close();
    turnLoop();
}

}  // namespace
}  // namespace kiv::recorder
