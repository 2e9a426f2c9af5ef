// The setup row of the control panel against a fake model: which controls each mode shows, their
// widths and states, what they call, the row's measured width, and the camera delay sheet it opens.
#include <gtest/gtest.h>

#include <QMenu>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../support/fake_recorder_model.hpp"
#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/recorder/panel/camera_delay_editor.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/recorder/panel/recorder_view_menus.hpp"
#include "kiv/recorder/panel/setup_row.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Mode = RecorderModel::Mode;
using State = FakeRecorderModel::State;

// Hosts the recorder view in a real, shown window without margins, so the window's width equals
// the row's and visibility checks mean something. The model is passed by reference and must
// outlive the panel, so tests create it first.
struct Panel {
    explicit Panel(FakeRecorderModel& model) {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new RecorderView(model, window.get());
        layout->addWidget(view);
        window->show();
        settle();
        // What the panel does on its own as it appears (the application becoming active) is not
        // what these tests look at.
        model.calls.clear();
    }
    // Lets queued tasks and layout changes run; needed after clicks whose effect does not come at
    // once.
    static void settle() { ui::processEventsFor(30ms); }
    const RecorderView::SetupRow& row() const { return view->setupRow(); }

    std::unique_ptr<QWidget> window;
    // A child of the window, which deletes it.
    RecorderView* view = nullptr;
};

TEST(SetupRow, ShowsTheControlsOfEachModeAndMeasuresItself) {
    // The widths follow from what is hidden. Without the camera menu the row shrinks from 931 to
    // 797, by 134 points; without the source menu and the area button it shrinks to 759, by 172.
    const struct {
        Mode mode;
        bool source, camera;
        int selectedTile;
        double width;
    } cases[] = {
        {Mode::screenCamera, true, true, 0, 931},
        {Mode::screen, true, false, 1, 797},
        {Mode::camera, false, true, 2, 759},
    };
    FakeRecorderModel model;
    Panel panel(model);
    const auto& row = panel.row();
    EXPECT_EQ(row.tiles[0]->width(), 82);
    EXPECT_EQ(row.tiles[1]->width(), 62);
    EXPECT_EQ(row.tiles[2]->height(), 48);
    EXPECT_EQ(row.tiles[0]->label(), "Screen + cam");
    EXPECT_EQ(row.source->width(), 126);
    EXPECT_EQ(row.microphone->width(), 126);
    EXPECT_EQ(row.quality->width(), 140);
    for (const auto& c : cases) {
        // Through the tile, as the user picks the mode.
        row.tiles[c.selectedTile]->click();
        Panel::settle();
        EXPECT_EQ(model.state.mode, c.mode);
        EXPECT_EQ(row.source->isVisible(), c.source) << int(c.mode);
        EXPECT_EQ(row.area->isVisible(), c.source) << int(c.mode);
        EXPECT_EQ(row.camera->isVisible(), c.camera) << int(c.mode);
        // The view's own measurement and the window's real width are compared separately, since
        // the window has to follow the row when the mode changes.
        EXPECT_EQ(panel.view->setupWidth(), c.width) << int(c.mode);
        EXPECT_EQ(panel.window->width(), c.width) << int(c.mode);
        for (int i = 0; i < 3; ++i) {
            const ModeTile& tile = *row.tiles[i];
            EXPECT_EQ(tile.selected(), i == c.selectedTile);
            // The fill and edge of an unselected tile must be fully transparent, not merely
            // fainter.
            EXPECT_EQ(tile.selectionFill().alpha() > 0, i == c.selectedTile);
            EXPECT_EQ(tile.selectionEdge().alpha() > 0, i == c.selectedTile);
        }
    }
}

TEST(SetupRow, StartingATakeDisablesAllButTheCloseButton) {
    FakeRecorderModel model;
    Panel panel(model);
    const auto& row = panel.row();
    EXPECT_TRUE(row.record->isEnabled());
    EXPECT_EQ(row.record->toolTip(), "Start recording");
    model.publish([](State& s) { s.takeStarting = true; });
    // The controls have different classes, so the list names QWidget* explicitly to give the loop
    // one common type.
    for (QWidget* control :
         std::initializer_list<QWidget*>{row.tiles[0], row.tiles[1], row.tiles[2], row.source, row.area,
                                         row.camera, row.microphone, row.quality, row.record}) {
        EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();
    }
    EXPECT_TRUE(row.close->isEnabled());
    EXPECT_EQ(row.close->accessibleName(), "Close the recorder");
    // Closing must still work while a take is starting. It reaches the model during the click,
    // unlike the record button below, which needs a settle before start() is seen.
    row.close->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"cancel()"});

    // Now the take is no longer starting but nothing can be recorded: the tooltip tells the user
    // why, while the accessible name stays the same.
    model.publish([](State& s) {
        s.takeStarting = false;
        s.canRecord = false;
    });
    EXPECT_FALSE(row.record->isEnabled());
    EXPECT_EQ(row.record->toolTip(), "Choose what to record first");
    EXPECT_EQ(row.record->accessibleName(), "Start recording");
    EXPECT_FALSE(row.record->currentLook().redCentre);

    model.publish([](State& s) { s.canRecord = true; });
    row.record->click();
    Panel::settle();
    // The calls were not cleared in between, so cancel() from the close button is still first.
    // Just one start() shows that the disabled stages led to no call of their own.
    EXPECT_EQ(model.calls, (std::vector<std::string>{"cancel()", "start()"}));
}

TEST(SetupRow, AreaButtonAndCameraAccess) {
    FakeRecorderModel model;
    Panel panel(model);
    const auto& row = panel.row();
    EXPECT_EQ(row.area->fill().rest, 0.08);
    EXPECT_EQ(row.area->toolTip(), "Record part of the screen");
    EXPECT_EQ(row.area->accessibleName(), "Select an area to record");
    row.area->click();
    EXPECT_EQ(model.calls, std::vector<std::string>{"chooseArea()"});
    // The selected source becomes a 640 by 360 area of a 1512 by 982 display. That doubles the
    // area button's resting fill from 0.08 to 0.16 and gives the source menu the dashed rectangle
    // icon.
    model.setSelectedSource(CaptureSource::area({1, foundation::Rect::make(0, 0, 1512, 982), 1},
                                                {1, foundation::Rect::make(0, 0, 640, 360)}));
    EXPECT_EQ(row.area->fill().rest, 0.16);
    EXPECT_EQ(row.source->settingLabel().icon(), "rectangle.dashed");

    // Without camera access the red button stands in for the camera menu, at its width.
    model.access.setCamera(CaptureAccess::denied);
    // Camera access is not part of the state, so an empty change is published to have the row look
    // at it again.
    model.publish([](State&) {});
    EXPECT_FALSE(row.camera->isVisible());
    EXPECT_TRUE(row.enableCamera->isVisible());
    EXPECT_EQ(row.enableCamera->text(), "Enable camera");
    // The same width as with the camera menu, so the window does not jump when access changes.
    EXPECT_EQ(panel.view->setupWidth(), 931);
    model.calls.clear();
    row.enableCamera->click();
    Panel::settle();
    EXPECT_EQ(model.calls, std::vector<std::string>{"requestCamera()"});
}

TEST(SetupRow, CameraDelaySheetSavesOrClosesOnADeviceChange) {
    FakeRecorderModel model;
    // The devices and the delay are filled in before the panel exists, so the view starts out with
    // camera A selected and a delay of 500 ms.
    model.state.cameras = {fakeCamera("A"), fakeCamera("B")};
    model.state.microphones = {fakeMicrophone("m1"), fakeMicrophone("m2")};
    model.state.selectedCamera = model.state.cameras[0];
    model.state.cameraDelayMilliseconds = 500;
    Panel panel(model);
    QMenu& menu = panel.row().camera->buildMenu();
    QAction* delay = nullptr;
    for (QAction* action : menu.actions()) {
        // The item is found by its exact text, which ends in the single ellipsis character and not
        // in three dots.
        if (action->text() == QStringLiteral("Camera delay\u2026")) delay = action;
    }
    ASSERT_NE(delay, nullptr);
    ASSERT_TRUE(delay->isEnabled());
    delay->trigger();
    ASSERT_TRUE(panel.view->showsCameraDelay());
    CameraDelayEditor* editor = panel.view->cameraDelayEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->input(), "500");
    EXPECT_EQ(editor->selectedPreset(), 500);
    // A window-modal sheet blocks its own window only, and opening it does not hold up the test,
    // which goes on to edit it.
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    EXPECT_EQ(editor->parentWidget(), panel.window.get());
    editor->setInput("750");
    // Apply writes 750 to the model and closes the sheet in the same call, so no settle is needed
    // before the checks.
    editor->applyButton().click();
    EXPECT_EQ(model.state.cameraDelayMilliseconds, 750);
    EXPECT_FALSE(panel.view->showsCameraDelay());
    EXPECT_EQ(panel.view->cameraDelayEditor(), nullptr);

    // A new microphone, then a new camera: each closes the sheet without saving.
    for (const auto& change :
         std::vector<std::function<void(State&)>>{[](State& s) { s.selectedMicrophone = s.microphones[1]; },
                                                  [](State& s) { s.selectedCamera = s.cameras[1]; }}) {
        model.calls.clear();
        panel.view->setShowsCameraDelay(true);
        ASSERT_NE(panel.view->cameraDelayEditor(), nullptr);
        panel.view->cameraDelayEditor()->setInput("1000");
        // The sheet was opened for the devices selected at that time, so a change of either one
        // drops the typed 1000 instead of applying it to another device.
        model.publish(change);
        EXPECT_FALSE(panel.view->showsCameraDelay());
        EXPECT_EQ(panel.view->cameraDelayEditor(), nullptr);
        EXPECT_EQ(model.count("setCameraDelayMilliseconds(1000)"), 0);
    }

    // Cancel closes it too.
    panel.view->setShowsCameraDelay(true);
    panel.view->cameraDelayEditor()->cancelButton().click();
    EXPECT_FALSE(panel.view->showsCameraDelay());
    // Still the value applied earlier: neither the device changes nor Cancel wrote anything.
    EXPECT_EQ(model.state.cameraDelayMilliseconds, 750);
    // Work still queued by the closed sheets can run while the panel and the model exist.
    Panel::settle();
}

}  // namespace
}  // namespace kiv::recorder
