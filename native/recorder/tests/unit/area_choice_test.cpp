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

#include "../support/panel_rig.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/session/area_choice.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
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

    // The co_return is what makes the body a coroutine, so it can return a Task without running
    // the real take.
    ui::Task<> start() override {
        calls.push_back("start");
        co_return;
    }
    ui::Task<> refresh() override {
        calls.push_back("refresh");
        co_return;
    }

    // In the order the operations ran, so a test can check the sequence as well as the count.
    std::vector<std::string> calls;
};

// The displays sit side by side: display 1 covers global x from 0 to 1440 and display 2 starts
// there, so a pointer at 1500,10 is on display 2.
const capture::ShareableDisplay kDisplay1{1, Rect::make(0, 0, 1440, 900), 2};
const capture::ShareableDisplay kDisplay2{2, Rect::make(1440, 0, 1920, 1080), 1};

capture::ShareableWindow window(uint32_t id) {
    return {id, Rect::make(10, 10, 400, 300), "Notes", capture::ShareableApplication{77, "notes"}, true, 1};
}

// The display's frame fills both rectangles of the screen, so these screens reserve no strip at an
// edge. The identifier is what ties a screen to its display.
capture::ScreenInfo screen(const capture::ShareableDisplay& display) {
    return {display.displayID, "Screen " + std::to_string(display.displayID), display.frame,
            display.pointPixelScale, display.frame};
}

// A model on fake screens, pointer, scheduler and defaults. The model is handed pointers to
// members of the base, which are destroyed only after it, so a test may also reset the model early
// and still read the defaults.
struct Harness : rig::VirtualDesktop {
    std::unique_ptr<AreaModel> model;

    explicit Harness(std::vector<capture::ShareableDisplay> displays = {kDisplay1, kDisplay2}) {
        // The screens are filled in before the model exists, so the model finds them from its
        // first turn.
        for (const auto& display : displays) screens.screenList.push_back(screen(display));

        MainRecorderModel::Engines engines = rig::panelEngines(desktop());
        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        services.screens = &screens;
        services.pointer = &pointer;
        model = std::make_unique<AreaModel>("/takes", RecorderLaunchOptions{}, std::move(engines),
                                            std::move(services));

        // The displays come first and the window last: with the default displays, sources()[0] is
        // display 1, [1] is display 2 and [2] is window 9. The tests pick sources by these
        // positions.
        std::vector<CaptureSource> sources;
        for (const auto& display : displays) sources.push_back(CaptureSource::display(display));
        sources.push_back(CaptureSource::window(window(9)));
        model->setSources(sources);
        // The start-up refresh and the first change delivery.
        scheduler.advance(0);
        // Drops what start-up recorded, so a test sees just the calls it caused itself.
        model->calls.clear();
    }

    // Takes global coordinates, unlike a RecordingArea, whose rectangle is relative to its
    // display.
    void pointAt(double x, double y) { pointer.state = capture::PointerState{{x, y}, false}; }
    // Reads the defaults directly instead of asking the model, so it shows what was really
    // written.
    std::optional<RecordingArea> saved() const { return RecordingArea::read(defaults); }
    std::vector<std::string> listedIDs() const {
        std::vector<std::string> ids;
        for (const auto& source : model->listedSources()) ids.push_back(source.id());
        return ids;
    }
    // Gives "none" when nothing is selected, so a comparison fails with a readable message instead
    // of dereferencing an empty source.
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
    // An offered value of nullopt means that the menu lists the plain sources alone.
    struct Case {
        RecordingArea saved;
        std::optional<std::string> offered;
    };
    // An identifier reads display, then x, y, width and height within that display. For 1300,880
    // at 300 by 10 on the 1440 by 900 display, the height grows to 64, then x moves to 1440 - 300
    // = 1140 and y to 900 - 64 = 836. Fractions are rounded: 10.4 becomes 10 and 20.6 becomes 21.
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
        // Saved after the model was built and given its sources, so the menu has to look at the
        // defaults when the list is asked for.
        c.saved.save(h.defaults);
        std::vector<std::string> expected = sources;
        if (c.offered) expected.push_back(*c.offered);
        EXPECT_EQ(h.listedIDs(), expected) << c.saved.rect.minX();
        EXPECT_EQ(h.saved(), c.saved) << "offering it leaves the saved area alone";
    }
}

TEST(AreaChoice, ASelectedAreaIsTheOneOffered) {
    Harness h;
    // The saved area differs from the selected one in display and size, so the list shows which of
    // them won; one area is offered, not both.
    RecordingArea{2, Rect::make(0, 0, 640, 360)}.save(h.defaults);
    h.model->setSelectedSource(h.model->areaSource({1, Rect::make(5, 5, 100, 100)}));
    EXPECT_EQ(h.listedIDs(),
              (std::vector<std::string>{"display:1", "display:2", "window:9", "area:1:5,5,100,100"}));
    // Kept in a local so that the pointer from asArea() is read while its source is alive. The
    // area source must carry the whole listed display, not just its number.
    const CaptureSource listed = h.model->listedSources().back();
    ASSERT_NE(listed.asArea(), nullptr);
    EXPECT_EQ(listed.asArea()->display, kDisplay1);
}

TEST(AreaChoice, TheStartingAreaIsTwoThirdsOfTheScreenUnderThePointerAt16By9) {
    struct Case {
        Rect frame;
        Rect expected;
    };
    // A width of 1440 gives 960, and 16:9 makes the height 540; centred, that is x (1440 - 960) /
    // 2 = 240 and y (900 - 540) / 2 = 180. On the upright screen 720 by 405 is centred at y 757.5,
    // which rounds to 758.
    const Case cases[] = {
        {Rect::make(0, 0, 1440, 900), Rect::make(240, 180, 960, 540)},
        {Rect::make(0, 0, 1920, 1080), Rect::make(320, 180, 1280, 720)},
        {Rect::make(0, 0, 1080, 1920), Rect::make(180, 758, 720, 405)},
    };
    for (const auto& c : cases) {
        // The screen under the pointer is the second one, not the main one.
        const capture::ShareableDisplay main{1, Rect::make(-800, 0, 800, 600), 1};
        // The frame starts at x 10, so an answer in global coordinates would begin at 250 where
        // 240 is expected: the area is relative to its display.
        const capture::ShareableDisplay under{7, Rect::make(10, 0, c.frame.width(), c.frame.height()), 1};
        Harness h({main, under});
        // The middle of the screen's width, one point inside its bottom edge; for 1440 by 900 that
        // is 730,899.
        h.pointAt(10 + c.frame.width() / 2, c.frame.height() - 1);
        EXPECT_EQ(h.model->area().startingArea(), (RecordingArea{7, c.expected})) << c.frame.width();
    }
}

TEST(AreaChoice, TheStartingAreaFallsBackToTheMainScreenAndNeedsADisplayIdentifier) {
    Harness h;
    // Left of and above both screens, so the first screen in the list, the main one, is used.
    h.pointAt(-5, -5);
    EXPECT_EQ(h.model->area().startingArea(), (RecordingArea{1, Rect::make(240, 180, 960, 540)}))
        << "on no screen";
    // Without a pointer state there is no position to look up, and the answer is the same as for a
    // position on no screen.
    h.pointer.state.reset();
    EXPECT_EQ(h.model->area().startingArea(), (RecordingArea{1, Rect::make(240, 180, 960, 540)}))
        << "unreadable";

    h.pointAt(1500, 10);
    // The pointer is on this screen, so losing its identifier gives no area at all; the main
    // screen does not step in, although it still has one.
    h.screens.screenList[1].displayID.reset();
    EXPECT_EQ(h.model->area().startingArea(), std::nullopt);
    h.screens.screenList.clear();
    EXPECT_EQ(h.model->area().startingArea(), std::nullopt);
}

TEST(AreaChoice, ChoosingAnAreaTakesTheSavedOneElseTheStartingOneAndSavesIt) {
    {
        Harness h;
        h.model->setSelectedSource(h.model->sources()[1]);
        // The pointer is on display 1 while display 2 is selected: the area follows the pointer,
        // and the selection becomes the source to go back to.
        h.pointAt(700, 450);
        h.model->chooseArea();
        EXPECT_EQ(h.selectedID(), "area:1:240,180,960,540");
        EXPECT_EQ(h.saved(), (RecordingArea{1, Rect::make(240, 180, 960, 540)}));
        EXPECT_EQ(h.defaults.boolValue("recorder.recordsArea"), true);
        ASSERT_TRUE(h.model->area().sourceBeforeArea().has_value());
        EXPECT_EQ(h.model->area().sourceBeforeArea()->id(), "display:2");
    }
    {
        // The saved area comes back fitted, and the fitted one is saved.
        Harness h;
        // 1800 + 300 reaches past the display's width of 1920, so x moves back to 1620. Choosing
        // overwrites the saved value with the fitted one, whereas merely offering it in the menu
        // does not.
        RecordingArea{2, Rect::make(1800, 10, 300, 200)}.save(h.defaults);
        h.model->chooseArea();
        EXPECT_EQ(h.selectedID(), "area:2:1620,10,300,200");
        EXPECT_EQ(h.saved(), (RecordingArea{2, Rect::make(1620, 10, 300, 200)}));
    }
    {
        // A saved area on a display that is gone gives way to the starting area.
        Harness h;
        RecordingArea{5, Rect::make(0, 0, 300, 200)}.save(h.defaults);
        // On display 2, whose 1920 by 1080 points give a starting area of 1280 by 720 at 320,180.
        h.pointAt(1500, 10);
        h.model->chooseArea();
        EXPECT_EQ(h.selectedID(), "area:2:320,180,1280,720");
    }
    {
        // Nothing saved and no usable screen: nothing happens.
        Harness h;
        h.model->setSelectedSource(h.model->sources()[2]);
        // The displays are still listed as sources; it is the missing screens that leave no
        // starting area.
        h.screens.screenList.clear();
        h.model->chooseArea();
        EXPECT_EQ(h.selectedID(), "window:9");
        EXPECT_EQ(h.saved(), std::nullopt);
    }
}

TEST(AreaChoice, ChoosingTheAreaAgainOnlyBringsTheSelectorForward) {
    Harness h;
    // Selecting an area source directly does not save its rectangle, so an empty saved area below
    // shows that choosing again did not save it either.
    h.model->setSelectedSource(h.model->areaSource({2, Rect::make(100, 100, 400, 300)}));
    // Hidden selector: nothing at all.
    h.model->chooseArea();
    EXPECT_EQ(h.saved(), std::nullopt);

    // The selector opens its windows, one for each of the two screens, when the change is
    // delivered and not at the selection itself.
    h.settle();
    AreaSelector& selector = rig::areaSelector(*h.model);
    ASSERT_EQ(selector.windows().size(), 2u);
    // Makes the other display's window active first; otherwise the window of display 2 might
    // already be active and the last check would prove nothing.
    selector.windows()[0]->activateWindow();
    ui::processEventsUntil([&] { return selector.windows()[0]->isActiveWindow(); }, 2s);
    h.model->chooseArea();
    EXPECT_EQ(h.selectedID(), "area:2:100,100,400,300");
    EXPECT_EQ(h.saved(), std::nullopt);
    EXPECT_TRUE(ui::processEventsUntil([&] { return selector.windows()[1]->isActiveWindow(); }, 2s))
        << "the window of the area's display is made key";
}

TEST(AreaChoice, LeavingGoesBackToTheSourceBeforeByIdElseTheAreasDisplayElseTheFirst) {
    // Leaves display 2 as the source before the area, then selects an area on the given display.
    // The cases below differ in which of these two displays is still listed afterwards.
    const auto leaveFrom = [](Harness& h, uint32_t areaDisplay) {
        h.model->setSelectedSource(h.model->sources()[1]);
        h.model->setSelectedSource(h.model->areaSource({areaDisplay, Rect::make(0, 0, 300, 200)}));
    };
    {
        Harness h;
        leaveFrom(h, 1);
        // A refresh builds every source anew; display 2 has moved meanwhile.
        const capture::ShareableDisplay moved{2, Rect::make(1440, 100, 1920, 1080), 1};
        // The remembered source is matched by identifier against the new list, so the selection
        // must hold the moved frame and not the copy taken before.
        h.model->setSources({CaptureSource::display(kDisplay1), CaptureSource::display(moved)});
        h.model->leaveArea();
        ASSERT_NE(h.model->selectedSource()->asDisplay(), nullptr);
        EXPECT_EQ(h.model->selectedSource()->asDisplay()->display, moved);
        EXPECT_EQ(h.defaults.boolValue("recorder.recordsArea"), false);
    }
    {
        Harness h;
        leaveFrom(h, 1);
        // Display 2 is gone and the window is listed first, so landing on display 1 shows that the
        // area's display goes before the first source.
        h.model->setSources({CaptureSource::window(window(9)), CaptureSource::display(kDisplay1)});
        h.model->leaveArea();
        EXPECT_EQ(h.selectedID(), "display:1") << "the area's display";
    }
    {
        Harness h;
        leaveFrom(h, 2);
        // The area was on display 2 as well, so neither the earlier source nor the area's display
        // is listed and the window, now first, is taken.
        h.model->setSources({CaptureSource::window(window(9)), CaptureSource::display(kDisplay1)});
        h.model->leaveArea();
        EXPECT_EQ(h.selectedID(), "window:9") << "the first source";
    }
    {
        Harness h;
        leaveFrom(h, 2);
        // With no sources there is nothing to go back to. The flag is still true from selecting
        // the area, since leaving wrote no new value.
        h.model->setSources({});
        h.model->leaveArea();
        EXPECT_EQ(h.selectedID(), "none");
        EXPECT_EQ(h.defaults.boolValue("recorder.recordsArea"), true) << "an absent source writes nothing";
    }
    {
        Harness h;
        h.model->setSelectedSource(h.model->sources()[2]);
        // Leaving acts only when an area is selected; here the window stays.
        h.model->leaveArea();
        EXPECT_EQ(h.selectedID(), "window:9") << "not in an area";
    }
}

TEST(AreaChoice, TheSelectorAndTheOutlineFollowThePhaseTheModeAndTheSelection) {
    struct Case {
        const char* name;
        Mode mode;
        Phase phase;
        bool area;
        bool selectorShown;
        bool editable;
        bool outlineShown;
    };
    // Outside camera mode the selector shows while idle and during the count-in, and can be edited
    // only while idle. The outline replaces it while recording or paused, and finishing shows
    // neither. Without a selected area both stay away.
    const Case cases[] = {
        {"idle", Mode::screenCamera, Phase::idle, true, true, true, false},
        {"count-in", Mode::screen, Phase::countdown, true, true, false, false},
        {"recording", Mode::screenCamera, Phase::recording, true, false, false, true},
        {"paused", Mode::screen, Phase::paused, true, false, false, true},
        {"finishing", Mode::screenCamera, Phase::finalizing, true, false, false, false},
        {"camera mode", Mode::camera, Phase::idle, true, false, false, false},
        {"camera mode recording", Mode::camera, Phase::recording, true, false, false, false},
        {"a display", Mode::screenCamera, Phase::recording, false, false, false, false},
    };
    for (const auto& c : cases) {
        Harness h;
        const RecordingArea area{2, Rect::make(100, 100, 400, 300)};
        // Every case starts from what an earlier phase showed.
        h.model->setSelectedSource(h.model->areaSource(area));
        // Recording first makes the outline create its window, and returning to idle brings up the
        // selector. Each phase is settled on its own so that the views receive both.
        h.model->setPhase(Phase::recording);
        h.settle();
        h.model->setPhase(Phase::idle);
        h.settle();
        ASSERT_FALSE(rig::areaSelector(*h.model).windows().empty()) << c.name;

        h.model->setMode(c.mode);
        h.model->setPhase(c.phase);
        // Switches away from the area after the phase is set, so the outline has to follow the
        // selection during a recording too.
        if (!c.area) h.model->setSelectedSource(h.model->sources()[0]);
        h.settle();
        const AreaSelector& selector = rig::areaSelector(*h.model);
        EXPECT_EQ(!selector.windows().empty(), c.selectorShown) << c.name;
        if (c.selectorShown) {
            // The state is read only while the selector shows, and it must hold the same area that
            // was selected before the phases changed.
            EXPECT_EQ(selector.state()->editable, c.editable) << c.name;
            EXPECT_EQ(selector.state()->area, area) << c.name;
        }
        const QWidget* outline = rig::areaOutline(*h.model).window();
        // The outline hides but keeps its window, so visibility is checked here, whereas a hidden
        // selector has no windows left.
        ASSERT_NE(outline, nullptr) << c.name;
        EXPECT_EQ(outline->isVisible(), c.outlineShown) << c.name;
    }
}

TEST(AreaChoice, ACommittedAreaIsSavedAsDrawnAndSelectedFitted) {
    Harness h;
    h.model->setSelectedSource(h.model->sources()[0]);
    // The action is called directly, as the selector would after a drag; a copy stays usable for
    // the second commit.
    const auto commit = rig::areaSelector(*h.model).actions.commit;
    const RecordingArea drawn{1, Rect::make(1300, 20, 400, 300)};
    commit(drawn);
    EXPECT_EQ(h.saved(), drawn);
    // 1300 + 400 passes the display's width of 1440, so the selected area starts at 1040. The
    // saved one keeps 1300.
    EXPECT_EQ(h.selectedID(), "area:1:1040,20,400,300");
    EXPECT_EQ(h.model->area().sourceBeforeArea()->id(), "display:1");

    // An area on a display that is not listed changes nothing.
    commit({3, Rect::make(0, 0, 300, 200)});
    // The display is checked before anything is written, so the defaults and the selection both
    // keep the first commit.
    EXPECT_EQ(h.saved(), drawn);
    EXPECT_EQ(h.selectedID(), "area:1:1040,20,400,300");

    rig::areaSelector(*h.model).actions.leave();
    EXPECT_EQ(h.selectedID(), "display:1");
}

TEST(AreaChoice, RecordStartsTheTakeAndAChangeOfScreensRefreshesOnLaterTurns) {
    Harness h;
    // Copied so that the actions can still be called after the model and its selector are
    // destroyed.
    const AreaSelector::Actions actions = rig::areaSelector(*h.model).actions;
    actions.record();
    actions.screensChanged();
    EXPECT_TRUE(h.model->calls.empty()) << "the actions return at once";
    // The work was put off to the event loop, so it needs events processed, not the virtual
    // scheduler advanced. The order of the calls matches the order of the actions.
    EXPECT_TRUE(ui::processEventsUntil([&] { return h.model->calls.size() == 2; }, 2s));
    EXPECT_EQ(h.model->calls, (std::vector<std::string>{"start", "refresh"}));

    // Once the model is gone, the actions the selector kept do nothing.
    h.model.reset();
    // The copies outlive the model, so each action has to notice by itself that the model is gone.
    actions.record();
    actions.screensChanged();
    actions.commit({1, Rect::make(0, 0, 300, 200)});
    actions.leave();
    // Record and the change of screens act on a later turn, so that turn must come before the test
    // can say nothing happened.
    ui::processEventsFor(20ms);
    EXPECT_EQ(h.saved(), std::nullopt);
}

}  // namespace
}  // namespace kiv::recorder
