// The model's side of the screen area, in process: the sources the menu offers, the first area and
// the saved one, switching into and out of an area, the selector's actions, and the selector and
// outline following the phase and the mode. The selector and the outline draw offscreen on the
// fake screens.
#include <gtest/gtest.h>

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/fake_recorder_model.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/Session/main_recorder_model.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using foundation::Rect;
using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;

// Notes the operations that belong to the take and the device discovery.
class AreaModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;

    ui::Task<> start() override {
        calls.push_back("start");
        co_return;
    }
    ui::Task<> refresh() override {
        calls.push_back("refresh");
        co_return;
    }

    std::vector<std::string> calls;
};

const capture::ShareableDisplay kDisplay1{1, Rect::make(0, 0, 1440, 900), 2};
const capture::ShareableDisplay kDisplay2{2, Rect::make(1440, 0, 1920, 1080), 1};

capture::ShareableWindow window(uint32_t id) {
    return {id, Rect::make(10, 10, 400, 300), "Notes", capture::ShareableApplication{77, "notes"}, true, 1};
}

capture::ScreenInfo screen(const capture::ShareableDisplay& display) {
    return {display.displayID, "Screen " + std::to_string(display.displayID), display.frame,
            display.pointPixelScale, display.frame};
}

struct Harness {
    ui::VirtualScheduler scheduler;
    testsupport::TempDir folder;
    foundation::SettingsStore defaults{folder.file("defaults.json")};
    capture::FakeShareableContentProvider screens;
    capture::FakePointerSource pointer;
    ui::FakeSleepNotifier sleep;
    std::unique_ptr<AreaModel> model;

    explicit Harness(std::vector<capture::ShareableDisplay> displays = {kDisplay1, kDisplay2}) {
        for (const auto& display : displays) screens.screenList.push_back(screen(display));

        MainRecorderModel::Engines engines;
        engines.screenRecorder = std::make_unique<ScreenRecorder>(nullptr, scheduler);
        engines.cameraRecorder = std::make_unique<FakeCameraRecorder>();
        engines.cursorRecorder = std::make_unique<CursorRecorder>(
            RecordingMouseCollector::Platform{scheduler, pointer, sleep, foundation::HostClock::shared(), {}},
            [](const std::filesystem::path&) { return foundation::Result<double>(0.0); });
        engines.cameraPreviewPanel = std::make_unique<FakeCameraPreviewPanel>();
        engines.silentMicrophone = std::make_unique<doubles::FakeSilentMicWatch>();
        engines.countdownOverlay = std::make_unique<CountdownOverlay>();
        engines.areaSelector = std::make_unique<AreaSelector>(screens);
        engines.areaOutline = std::make_unique<AreaOutline>(screens);

        MainRecorderModel::Services services;
        services.scheduler = &scheduler;
        services.defaults = defaults;
        services.send = [](const RecorderEvent&) {};
        services.startCommands = [](CommandReader::Handler) {};
        services.applyAppearance = [](std::optional<bool>) {};
        services.defaultMicrophone = [] { return RecorderModel::MicrophoneDevicePtr(); };
        services.screens = &screens;
        services.pointer = &pointer;
        model = std::make_unique<AreaModel>("/takes", RecorderLaunchOptions{}, std::move(engines),
                                            std::move(services));

        std::vector<CaptureSource> sources;
        for (const auto& display : displays) sources.push_back(CaptureSource::display(display));
        sources.push_back(CaptureSource::window(window(9)));
        model->setSources(sources);
        // The start-up refresh and the first change delivery.
        scheduler.advance(0);
        model->calls.clear();
    }

    void pointAt(double x, double y) { pointer.state = capture::PointerState{{x, y}, false}; }
    std::optional<RecordingArea> saved() const { return RecordingArea::read(defaults); }
    std::vector<std::string> listedIDs() const {
        std::vector<std::string> ids;
        for (const auto& source : model->listedSources()) ids.push_back(source.id());
        return ids;
    }
    std::string selectedID() const {
        return model->selectedSource() ? model->selectedSource()->id() : "none";
    }
    // Lets the change deliveries run.
    void settle() { scheduler.advance(0); }
};

TEST(AreaChoice, TheMenuOffersTheSavedAreaFittedToItsListedDisplayAfterTheSources) {
    const std::vector<std::string> sources{"display:1", "display:2", "window:9"};
    {
        Harness h;
        h.model->setSelectedSource(h.model->sources()[1]);
        EXPECT_EQ(h.listedIDs(), sources) << "nothing saved";
    }
    struct Case {
        RecordingArea saved;
        std::optional<std::string> offered;
    };
    const Case cases[] = {
        {{2, Rect::make(100, 50, 640, 360)}, "area:2:100,50,640,360"},
        // Larger than its display, or partly outside it: cut to the display and moved inside.
        {{1, Rect::make(-20, 100, 2000, 1000)}, "area:1:0,0,1440,900"},
        {{1, Rect::make(1300, 880, 300, 10)}, "area:1:1140,836,300,64"},
        {{2, Rect::make(10.4, 20.6, 30, 40)}, "area:2:10,21,64,64"},
        // Its display is not listed.
        {{3, Rect::make(0, 0, 640, 360)}, std::nullopt},
    };
    for (const auto& c : cases) {
        Harness h;
        c.saved.save(h.defaults);
        std::vector<std::string> expected = sources;
        if (c.offered) expected.push_back(*c.offered);
        EXPECT_EQ(h.listedIDs(), expected) << c.saved.rect.minX();
        EXPECT_EQ(h.saved(), c.saved) << "offering it leaves the saved area alone";
    }
}

TEST(AreaChoice, ASelectedAreaIsTheOneOffered) {
    Harness h;
    RecordingArea{2, Rect::make(0, 0, 640, 360)}.save(h.defaults);
    h.model->setSelectedSource(h.model->areaSource({1, Rect::make(5, 5, 100, 100)}));
    EXPECT_EQ(h.listedIDs(),
              (std::vector<std::string>{"display:1", "display:2", "window:9", "area:1:5,5,100,100"}));
    const auto& listed = h.model->listedSources().back();
    ASSERT_NE(listed.asArea(), nullptr);
    EXPECT_EQ(listed.asArea()->display, kDisplay1);
}

TEST(AreaChoice, TheStartingAreaIsTwoThirdsOfTheScreenUnderThePointerAt16By9) {
    struct Case {
        Rect frame;
        Rect expected;
    };
    const Case cases[] = {
        {Rect::make(0, 0, 1440, 900), Rect::make(240, 180, 960, 540)},
        {Rect::make(0, 0, 1920, 1080), Rect::make(320, 180, 1280, 720)},
        {Rect::make(0, 0, 1080, 1920), Rect::make(180, 758, 720, 405)},
    };
    for (const auto& c : cases) {
        // The screen under the pointer is the second one, not the main one.
        const capture::ShareableDisplay main{1, Rect::make(-800, 0, 800, 600), 1};
        const capture::ShareableDisplay under{7, Rect::make(10, 0, c.frame.width(), c.frame.height()), 1};
        Harness h({main, under});
        h.pointAt(10 + c.frame.width() / 2, c.frame.height() - 1);
        EXPECT_EQ(h.model->startingArea(), (RecordingArea{7, c.expected})) << c.frame.width();
    }
}

TEST(AreaChoice, TheStartingAreaFallsBackToTheMainScreenAndNeedsADisplayIdentifier) {
    Harness h;
    h.pointAt(-5, -5);
    EXPECT_EQ(h.model->startingArea(), (RecordingArea{1, Rect::make(240, 180, 960, 540)})) << "on no screen";
    h.pointer.state.reset();
    EXPECT_EQ(h.model->startingArea(), (RecordingArea{1, Rect::make(240, 180, 960, 540)})) << "unreadable";

    h.pointAt(1500, 10);
    h.screens.screenList[1].displayID.reset();
    EXPECT_EQ(h.model->startingArea(), std::nullopt);
    h.screens.screenList.clear();
    EXPECT_EQ(h.model->startingArea(), std::nullopt);
}

}  // namespace
}  // namespace kiv::recorder
