// The screen area on the display, as the program builds it: the model with the window system's
// screens and pointer, the real area selector and outline. The user's pointer and keys come
// through xdotool; what shows is read back from the window system and from a picture of the
// screen.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "../support/panel_rig.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/test_support.hpp"

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xlib.h>

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using Phase = RecorderModel::Phase;

// Whether the window system shows `widget`'s window now.
bool mappedOnTheDisplay(const QWidget* widget) {
    if (!widget) return false;
    // The question goes over a connection of its own, so the answer is the server's and not Qt's
    // idea of what is visible. IsViewable also needs the ancestors to be mapped: a mapped window
    // inside an unmapped frame counts as not shown.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XWindowAttributes attributes{};
    const bool viewable = XGetWindowAttributes(display, static_cast<Window>(widget->winId()), &attributes) &&
                          attributes.map_state == IsViewable;
    XCloseDisplay(display);
    return viewable;
}

// Each channel only has to be above 200, which leaves room for white that is slightly blended at
// an edge.
bool isWhite(const QColor& color) {
    return color.red() > 200 && color.green() > 200 && color.blue() > 200;
}

// The model whose take is not this test's: the selector's record action reaches `start()`, which
// only enters the count-in, so the test moves the phases itself.
class CountingInModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    // The call is counted before canRecord() is asked, so `starts` tells that the action arrived
    // even when the phase does not move.
    ui::Task<> start() override {
        ++starts;
        if (canRecord()) setPhase(Phase::countdown);
        co_return;
    }
    int starts = 0;
};

// Builds the model on the real screens and pointer, hands it the display's sources directly and
// puts it in screen mode, so that a test can go straight to choosing an area.
class AreaChoiceX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        MainRecorderModel::Engines engines = rig::panelEngines(desktop_.desktop());
        MainRecorderModel::Services services =
            rig::quietServices(desktop_.scheduler, foundation::SettingsStore(dir_.file("defaults.json")));
        // The model gets plain pointers into `desktop_`. That member is declared before `model_`,
        // so it is destroyed after it and the pointers stay good for the model's whole life.
        services.screens = &desktop_.screens;
        services.pointer = &desktop_.pointer;
        model_ = std::make_unique<CountingInModel>(dir_.file("takes"), RecorderLaunchOptions{},
                                                   std::move(engines), std::move(services));

        auto content = desktop_.screens.content({});
        ASSERT_TRUE(content.ok() && !content->displays.empty());
        display_ = content->displays.front();
        model_->setSources(shareableSources(*content, desktop_.screens.ownProcessID()));
        model_->setMode(RecorderModel::Mode::screen);
    }

    void TearDown() override {
        // The source is cleared and events run for a moment while the model still exists, so that
        // work queued by the change is done before the members are destroyed.
        if (model_) model_->setSelectedSource(std::nullopt);
        ui::processEventsFor(50ms);
    }

    // Takes the picture by way of a file in the temporary folder. A failed save gives a null
    // image, which callers must check before they read pixels; the conversion gives them one pixel
    // format whatever the file held.
    QImage screenPicture(const char* name) {
        const auto file = dir_.file(name);
        if (!ui::saveScreenPicture(file)) return {};
        return QImage(QString::fromStdString(file.string())).convertToFormat(QImage::Format_RGB32);
    }

    testsupport::TempDir dir_;
    rig::DisplayDesktop desktop_;
    capture::ShareableDisplay display_;
    std::unique_ptr<CountingInModel> model_;
};

TEST_F(AreaChoiceX11, ReturnInTheSelectorStartsTheTakeAndTheOutlineFramesTheAreaWhileRecording) {
    // The first area goes on the screen under the pointer.
    testsupport::runXdotool(
        {"mousemove", std::to_string(static_cast<int>(display_.frame.minX() + display_.width() / 2)),
         std::to_string(static_cast<int>(display_.frame.minY() + display_.height() / 2))});
    model_->chooseArea();
    ASSERT_NE(model_->selectedSource(), std::nullopt);
    const CaptureSource::Area* chosen = model_->selectedSource()->asArea();
    ASSERT_NE(chosen, nullptr);
    const double width = display_.width(), height = display_.height();
    // The first area is the largest 16:9 rectangle within two thirds of the display, centred. On
    // 1920x1080 both limits are 1280, giving 1280x720 at 320,180. On 1280x1024 the width decides:
    // 853 against about 1214, so 853x480 at 214,272.
    const double w = std::round(std::min(2 * width / 3, 2 * height / 3 * 16 / 9));
    const double h = std::round(w * 9 / 16);
    // The area is relative to its display's own origin. The display's position is added only
    // further down, where pixels of the whole screen are read.
    const foundation::Rect expected =
        foundation::Rect::make(std::round((width - w) / 2), std::round((height - h) / 2), w, h);
    EXPECT_EQ(chosen->area, (RecordingArea{display_.displayID, expected}));
    const RecordingArea area = chosen->area;

    // The selector comes up editable with the key, its grips on the area's corners.
    AreaSelector& selector = rig::areaSelector(*model_);
    // The Return below goes to whichever window has the keyboard, so the selector must be active
    // before it is sent; being listed is not enough.
    ASSERT_TRUE(ui::processEventsUntil(
        [&] { return !selector.windows().empty() && selector.windows().front()->isActiveWindow(); }, 5s));
    EXPECT_TRUE(selector.state()->editable);
    EXPECT_TRUE(mappedOnTheDisplay(selector.windows().front()));
    // Gives the painted selector time to reach the screen before the picture is taken.
    ui::processEventsFor(300ms);
    const QImage editing = screenPicture("selector.png");
    ASSERT_FALSE(editing.isNull());
    const int left = static_cast<int>(display_.frame.minX() + area.rect.minX());
    const int top = static_cast<int>(display_.frame.minY() + area.rect.minY());
    EXPECT_TRUE(isWhite(editing.pixelColor(left, top))) << "the top-left grip";

    testsupport::runXdotool({"key", "Return"});
    ASSERT_TRUE(ui::processEventsUntil([&] { return model_->phase() != Phase::idle; }, 5s))
        << "Return records";
    // One key press must give one start; a second would mean the key was handled twice.
    EXPECT_EQ(model_->starts, 1);
    ui::processEventsFor(100ms);
    EXPECT_FALSE(selector.windows().empty()) << "the count-in shows the area";
    EXPECT_FALSE(selector.state()->editable) << "but it cannot be changed";

    // The overridden start() stops at the count-in, so the test plays the rest of the take by
    // hand. Recording is where the selector's windows give way to the outline.
    model_->setPhase(Phase::recording);
    ASSERT_TRUE(ui::processEventsUntil([&] { return selector.windows().empty(); }, 5s));
    const QWidget* outline = rig::areaOutline(*model_).window();
    ASSERT_NE(outline, nullptr);
    EXPECT_TRUE(ui::processEventsUntil([&] { return mappedOnTheDisplay(outline); }, 5s));
    // The outline's window is larger than the area by the margin on each side. With a margin of 4,
    // an area 1280 wide at 320 would need a window 1288 wide at 316.
    const int margin = static_cast<int>(AreaOutline::kMargin);
    EXPECT_EQ(outline->geometry(),
              QRect(left - margin, top - margin, static_cast<int>(area.rect.width()) + 2 * margin,
                    static_cast<int>(area.rect.height()) + 2 * margin));
    ui::processEventsFor(300ms);
    const QImage recording = screenPicture("outline.png");
    ASSERT_FALSE(recording.isNull());
    int white = 0;
    // Ten pixels are left out at each end to keep clear of the corners. The edge is dashed, so
    // half of the rest has to be white: for a width of 1280 that is 630 of 1260 pixels, read along
    // the window's top row.
    const int along = static_cast<int>(area.rect.width()) - 20;
    for (int x = left + 10; x < left + 10 + along; ++x)
        white += isWhite(recording.pixelColor(x, top - margin)) ? 1 : 0;
    EXPECT_GE(white, along / 2) << "the dashes along the top edge";

    model_->setPhase(Phase::paused);
    ui::processEventsFor(100ms);
    EXPECT_TRUE(mappedOnTheDisplay(outline)) << "pausing keeps the outline";

    model_->setPhase(Phase::finalizing);
    // The pointer taken earlier is used again here, so this relies on the outline's widget living
    // on after it is hidden.
    EXPECT_TRUE(ui::processEventsUntil([&] { return !mappedOnTheDisplay(outline); }, 5s))
        << "finishing hides it";
    EXPECT_TRUE(selector.windows().empty());
}

}  // namespace
}  // namespace kiv::recorder
