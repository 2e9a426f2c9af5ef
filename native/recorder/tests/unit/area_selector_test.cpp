// The area selector over two screens: its windows, the keys it takes and the ones it lets through,
// redraws, activation and changes of the screen arrangement.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPointer>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/recorder/panel/area_selector.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/floating_panel.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using foundation::Rect;

// The screen that sits between these two in SetUp has no identifier, so these are the only
// displays that can get a window.
constexpr uint32_t kSelectorFirst = 11;
constexpr uint32_t kSelectorSecond = 12;

// Passing std::nullopt as the id makes a screen that names no display, which the selector leaves
// without a window.
capture::ScreenInfo screen(std::optional<uint32_t> id, Rect frame, Rect visible) {
    return {id, "screen", frame, 1, visible};
}

// Counts the key presses that get through to a widget.
class KeyCounter : public QObject {
  public:
    int passed = 0;

  protected:
    // Qt runs filters set on the application before those set on the receiving object, so a key
    // taken at application level never gets here. Returning false hands the press on to the widget
    // as usual.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) ++passed;
        return false;
    }
};

class AreaSelectorTest : public ::testing::Test {
  protected:
    // Declared before selector_, which is built on it, so that it is destroyed after it.
    capture::FakeShareableContentProvider provider_;
    std::unique_ptr<AreaSelector> selector_;
    std::vector<RecordingArea> commits_;
    int leaves_ = 0;
    int records_ = 0;
    int screenChanges_ = 0;

    // The three frames stand side by side in desktop coordinates, from 0 to 1440, 1440 to 2240 and
    // 2240 to 3520. Only the first has a visible part smaller than its frame: 25 points are taken
    // off its top.
    void SetUp() override {
        provider_.screenList = {
            screen(kSelectorFirst, Rect::make(0, 0, 1440, 900), Rect::make(0, 25, 1440, 875)),
            screen(std::nullopt, Rect::make(1440, 0, 800, 600), Rect::make(1440, 0, 800, 600)),
            screen(kSelectorSecond, Rect::make(2240, 0, 1280, 1024), Rect::make(2240, 0, 1280, 1024)),
        };
        selector_ = std::make_unique<AreaSelector>(provider_);
        selector_->actions.commit = [this](const RecordingArea& area) { commits_.push_back(area); };
        selector_->actions.leave = [this] { ++leaves_; };
        selector_->actions.record = [this] { ++records_; };
        selector_->actions.screensChanged = [this] { ++screenChanges_; };
    }
    // The order matters: resetting the selector is what lets its windows go, and only then is
    // there a deletion for deleteLeftWindows to carry out. The other way round they would live on
    // into the next test.
    void TearDown() override {
        selector_.reset();
        deleteLeftWindows();
    }

    // Sends a key press to `to`; true when it got through to it.
    static bool key(QWidget& to, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        KeyCounter counter;
        to.installEventFilter(&counter);
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        // sendEvent returns after delivery, so the counter on the stack is complete when it is
        // read below.
        QApplication::sendEvent(&to, &event);
        to.removeEventFilter(&counter);
        return counter.passed > 0;
    }
    // Windows the selector let go of are deleted once the main loop gets to it.
    static void deleteLeftWindows() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    // Needs a shown selector, as the window list is empty before the first show and after hide.
    // Fetch the view anew after a rebuild, which replaces the windows.
    QWidget& firstView() { return *selector_->windows().front()->view(); }
};

TEST_F(AreaSelectorTest, BuildsOneWindowPerScreenWithADisplayAndFitsTheArea) {
    selector_->show({kSelectorSecond, Rect::make(1200, 10.4, 300, 20)}, true);
    // Three screens give two windows, since the middle one has no identifier. Index 1 is therefore
    // the third screen of the provider's list. The size is asserted because the lines below index
    // into the list.
    ASSERT_EQ(selector_->windows().size(), 2u);
    const AreaSelectionWindow* second = selector_->windows()[1];
    EXPECT_EQ(second->displayID(), kSelectorSecond);
    EXPECT_EQ(second->geometry(), QRect(2240, 0, 1280, 1024));
    EXPECT_EQ(selector_->windows()[0]->view()->visible(), Rect::make(0, 25, 1440, 875));
    // The rectangle is relative to its display, not to the desktop. From x 1200 a width of 300
    // would end at 1500 on a display 1280 wide, so x is pulled back to 1280 - 300 = 980. The y of
    // 10.4 becomes 10, and the height of 20 is raised to 64.
    EXPECT_EQ(selector_->state()->area, (RecordingArea{kSelectorSecond, Rect::make(980, 10, 300, 64)}));
    EXPECT_TRUE(second->isVisible());
    const auto options = ui::floatingPanelOptions(*second);
    EXPECT_EQ(options.level, ui::kAreaSelectionLevel);
    EXPECT_TRUE(options.excludedFromCapture);
    EXPECT_FALSE(options.clickThrough);
    // Each window has a bar, but only the one whose display holds the area shows it. isHidden asks
    // about the bar's own flag, whatever the state of its parents.
    EXPECT_FALSE(second->view()->bar()->isHidden());
    EXPECT_TRUE(selector_->windows()[0]->view()->bar()->isHidden());
}

TEST_F(AreaSelectorTest, TakesReturnEscapeAndArrowsAndLetsTheRestThrough) {
    selector_->show({kSelectorFirst, Rect::make(500, 300, 400, 200)}, true);
    QWidget& view = firstView();
    const struct {
        const char* what;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool taken;
    } cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, true},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, true},
        {"Shift-Return", Qt::Key_Return, Qt::ShiftModifier, true},
        {"Control-Return", Qt::Key_Return, Qt::ControlModifier, false},
        {"Alt-Return", Qt::Key_Return, Qt::AltModifier, false},
        {"Meta-Return", Qt::Key_Return, Qt::MetaModifier, false},
        {"Alt-arrow", Qt::Key_Left, Qt::AltModifier, false},
        {"a letter", Qt::Key_A, Qt::NoModifier, false},
    };
    for (const auto& c : cases) {
        // key() is true when the press got through, hence the negation of taken. Shift and the
        // keypad flag do not stop Return from being taken, while Control, Alt and Meta do.
        EXPECT_EQ(key(view, c.key, c.modifiers), !c.taken) << c.what;
    }
    // One recording for each of the three rows marked as taken. Return asks for a recording
    // without committing the area again.
    EXPECT_EQ(records_, 3);
    EXPECT_TRUE(commits_.empty());

    EXPECT_FALSE(key(view, Qt::Key_Escape));
    EXPECT_EQ(leaves_, 1);

    // Down is +y; Shift moves 10 points. Each nudge commits.
    EXPECT_FALSE(key(view, Qt::Key_Down));
    EXPECT_FALSE(key(view, Qt::Key_Left, Qt::ShiftModifier));
    // The second nudge starts from the result of the first: y goes from 300 to 301 and stays there
    // while x goes from 500 to 490.
    EXPECT_EQ(commits_, (std::vector{RecordingArea{kSelectorFirst, Rect::make(500, 301, 400, 200)},
                                     RecordingArea{kSelectorFirst, Rect::make(490, 301, 400, 200)}}));
    // The commit action in SetUp only notes the area, so the selector must have moved its own
    // state without waiting for another show.
    EXPECT_EQ(selector_->state()->area, commits_.back());
}

TEST_F(AreaSelectorTest, SwallowsANudgeAgainstTheEdgeAndPassesOnesItCannotPlace) {
    // The area already touches the left edge, so a nudge to the left is held at x 0 and changes
    // nothing. The key still counts as taken, but an unchanged area is not committed.
    selector_->show({kSelectorFirst, Rect::make(0, 300, 400, 200)}, true);
    EXPECT_FALSE(key(firstView(), Qt::Key_Left));
    EXPECT_TRUE(commits_.empty());
    EXPECT_EQ(selector_->state()->area, (RecordingArea{kSelectorFirst, Rect::make(0, 300, 400, 200)}));

    // The area's display is gone: no nudge, but Return still records.
    selector_->show({99, Rect::make(0, 300, 400, 200)}, true);
    // No screen has the identifier 99, yet windows are still built for the screens that exist, so
    // there is a view to send the keys to.
    EXPECT_TRUE(key(firstView(), Qt::Key_Right));
    EXPECT_FALSE(key(firstView(), Qt::Key_Return));
    EXPECT_EQ(records_, 1);
    EXPECT_TRUE(commits_.empty());
}

TEST_F(AreaSelectorTest, LeavesKeysAloneWhenTheyAreNotForIt) {
    selector_->show({kSelectorFirst, Rect::make(500, 300, 400, 200)}, true);
    QWidget other;
    other.setWindowTitle("Preferences");
    EXPECT_TRUE(key(other, Qt::Key_Escape)) << "another window";
    // This widget differs from the one above only in its title, and that is what makes the
    // selector take its keys.
    QWidget panel;
    panel.setWindowTitle(kRecorderWindowTitle);
    EXPECT_FALSE(key(panel, Qt::Key_Escape)) << "the recorder panel";
    EXPECT_EQ(leaves_, 1);

    {
        QDialog dialog;
        dialog.setModal(true);
        dialog.show();
        // Makes sure that Qt regards the dialog as modal, without which the key below would test
        // nothing. The block destroys the dialog again, so the later cases fail to take keys for
        // their own reasons only.
        ASSERT_NE(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(key(firstView(), Qt::Key_Escape)) << "a modal dialog is up";
    }
    selector_->show({kSelectorFirst, Rect::make(500, 300, 400, 200)}, false);
    EXPECT_TRUE(key(firstView(), Qt::Key_Return)) << "read-only";
    // Set by hand in place of a real mouse drag. The show that follows makes the selector editable
    // again, so the drag alone is left as the reason to let Return through.
    selector_->state()->isDragging = true;
    selector_->show({kSelectorFirst, Rect::make(500, 300, 400, 200)}, true);
    EXPECT_TRUE(key(firstView(), Qt::Key_Return)) << "a drag under way";
    // The one leave came from the recorder panel. The Escapes sent to the other window and under
    // the dialog added none.
    EXPECT_EQ(leaves_, 1);
    EXPECT_EQ(records_, 0);
}

TEST_F(AreaSelectorTest, RedrawsOnlyOnChangeAndKeepsADragsArea) {
    const RecordingArea area{kSelectorFirst, Rect::make(500, 300, 400, 200)};
    selector_->show(area, true);
    int refreshes = 0;
    // Added after the first show, so that building the windows is not counted. The same area and
    // flag then give no refresh, a changed flag the first, and a changed area the second.
    selector_->state()->views.push_back([&] { ++refreshes; });
    selector_->show(area, true);
    EXPECT_EQ(refreshes, 0);
    selector_->show(area, false);
    EXPECT_EQ(refreshes, 1);
    selector_->show({kSelectorFirst, Rect::make(0, 0, 100, 100)}, false);
    EXPECT_EQ(refreshes, 2);

    selector_->state()->isDragging = true;
    selector_->show(area, false);
    // The area passed during the drag is ignored, so the state keeps the rectangle of the show
    // before it.
    EXPECT_EQ(selector_->state()->area, (RecordingArea{kSelectorFirst, Rect::make(0, 0, 100, 100)}));
}

TEST_F(AreaSelectorTest, BecomingEditableMakesTheAreasScreenWindowKey) {
    // The offscreen platform activates every window it shows, so the last one shown is active here;
    // the area lies on the first screen.
    selector_->show({kSelectorFirst, Rect::make(100, 100, 400, 200)}, false);
    ui::processEventsFor(20ms);
    EXPECT_NE(QApplication::activeWindow(), selector_->windows()[0]);
    // Only the editable flag differs from the first show, so the change of active window can come
    // from nothing else.
    selector_->show({kSelectorFirst, Rect::make(100, 100, 400, 200)}, true);
    ui::processEventsFor(20ms);
    EXPECT_EQ(QApplication::activeWindow(), selector_->windows()[0]);
}

TEST_F(AreaSelectorTest, RebuildsOnScreenChangesKeepingTheKeyWindowOnTheAreasScreen) {
    selector_->show({kSelectorSecond, Rect::make(100, 100, 400, 200)}, true);
    ui::processEventsFor(20ms);
    // A QPointer turns null when its object is destroyed, which is how the test later sees that
    // the old window is really gone.
    QPointer<AreaSelectionWindow> old = selector_->windows()[1];
    ASSERT_EQ(QApplication::activeWindow(), old);
    // The tuple holds copies, so the three screens can still be passed on after the provider's
    // list has been replaced.
    const auto [first, unnamed, second] =
        std::tuple{provider_.screenList[0], provider_.screenList[1], provider_.screenList[2]};
    // Two changes in one turn of the main loop: one rebuild.
    provider_.setScreens({first});
    provider_.setScreens({second, first});
    ui::processEventsFor(30ms);
    deleteLeftWindows();
    // The rebuild waits for the main loop, so both changes are answered by one callback and only
    // the last arrangement counts.
    EXPECT_EQ(screenChanges_, 1);
    EXPECT_TRUE(old.isNull());
    ASSERT_EQ(selector_->windows().size(), 2u);
    // Windows follow the order of the provider's list. The area's screen now comes first, so its
    // window moved from index 1 to index 0 and is active there.
    EXPECT_EQ(selector_->windows()[0]->displayID(), kSelectorSecond);
    EXPECT_EQ(QApplication::activeWindow(), selector_->windows()[0]);

    // The area's screen goes away: the first window is key.
    provider_.setScreens({unnamed, first});
    ui::processEventsFor(30ms);
    EXPECT_EQ(screenChanges_, 2);
    // Of the two screens left only one has an identifier. The area still names the display that
    // went away, so activation falls back to the first window.
    ASSERT_EQ(selector_->windows().size(), 1u);
    EXPECT_EQ(QApplication::activeWindow(), selector_->windows()[0]);
}

TEST_F(AreaSelectorTest, HideStopsEverythingAndTheNextShowStartsAfresh) {
    // Hiding a selector that was never shown must do no harm.
    selector_->hide();
    EXPECT_TRUE(selector_->windows().empty());
    const RecordingArea area{kSelectorFirst, Rect::make(500, 300, 400, 200)};
    selector_->show(area, true);
    QPointer<AreaSelectionWindow> old = selector_->windows()[0];
    selector_->state()->isDragging = true;
    selector_->hide();
    EXPECT_TRUE(selector_->windows().empty());
    EXPECT_TRUE(selector_->state()->views.empty());
    EXPECT_FALSE(selector_->state()->isDragging);
    // The area outlives hide, unlike the windows, the views and the drag.
    EXPECT_EQ(selector_->state()->area, area);
    deleteLeftWindows();
    EXPECT_TRUE(old.isNull());
    // Hidden: no keys, no screen changes.
    QWidget panel;
    panel.setWindowTitle(kRecorderWindowTitle);
    EXPECT_TRUE(key(panel, Qt::Key_Return));
    provider_.setScreens({provider_.screenList[0]});
    ui::processEventsFor(20ms);
    EXPECT_EQ(screenChanges_, 0);

    selector_->show(area, true);
    // The list was cut to one screen while the selector was hidden. No callback told of it, but
    // show reads the screens afresh and builds one window.
    EXPECT_EQ(selector_->windows().size(), 1u);
    ui::processEventsFor(20ms);
    EXPECT_EQ(QApplication::activeWindow(), selector_->windows()[0]);
}

TEST_F(AreaSelectorTest, CallbacksDoNothingOnceTheSelectorIsGone) {
    selector_->show({kSelectorFirst, Rect::make(500, 300, 400, 200)}, true);
    // The shared pointer keeps the state, and the callbacks in it, alive after the selector has
    // been destroyed. The same two calls are made before and after, and only the first pair may
    // reach the counters.
    const std::shared_ptr<AreaSelectionState> state = selector_->state();
    state->commit({kSelectorFirst, Rect::make(0, 0, 100, 100)});
    state->leave();
    EXPECT_EQ(commits_.size(), 1u);
    EXPECT_EQ(leaves_, 1);
    selector_.reset();
    state->commit({kSelectorFirst, Rect::make(0, 0, 100, 100)});
    state->leave();
    EXPECT_EQ(commits_.size(), 1u);
    EXPECT_EQ(leaves_, 1);
    EXPECT_TRUE(state->views.empty());
}

// Screens whose stills of the desktop beneath each take a while (windows beneath that are slow to
// paint again), noting the frame of each still begun.
class SlowStillScreens final : public capture::ShareableContentProvider {
  public:
    std::vector<capture::ScreenInfo> screenList;

    foundation::Result<capture::ShareableContent> content(const capture::ContentQuery&) override {
        return capture::ShareableContent{};
    }
    std::vector<capture::ScreenInfo> screens() override { return screenList; }
    int32_t ownProcessID() const override { return 4242; }
    // The frame is noted before the sleep, so begun() counts stills that have started, finished or
    // not. The lock is released first, so the test can read the list while a still is under way.
    std::optional<capture::DesktopStill> desktopStill(const Rect& area, std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mutex_);
            begun_.push_back(area);
        }
        begunOne_.resolve(true);
        std::this_thread::sleep_for(300ms);
        return std::nullopt;
    }

    std::vector<Rect> begun() {
        std::lock_guard lock(mutex_);
        return begun_;
    }
    // Waits (boundedly) for the first still to begin; false when none does.
    bool firstBegins() const { return begunOne_.waitFor(20s).has_value(); }

  private:
    std::mutex mutex_;
    std::vector<Rect> begun_;
    foundation::Completion<bool> begunOne_;
};

// Four screens side by side, with the display identifiers first to first + 3.
std::vector<capture::ScreenInfo> fourScreens(uint32_t first) {
    std::vector<capture::ScreenInfo> screens;
    for (uint32_t i = 0; i < 4; ++i) {
        // Frames start at x 0, 1000, 2000 and 3000, so a noted frame tells which screen its still
        // belongs to.
        const Rect frame = Rect::make(1000.0 * i, 0, 1000, 800);
        screens.push_back(screen(first + i, frame, frame));
    }
    return screens;
}

// Without a compositing manager each window gets a still of the desktop beneath, taken one at a
// time. When the windows go (the selector hidden or closed) the stills not yet begun are dropped:
// closing waits for the one under way only, and the next windows' stills are not queued behind
// stale ones.
TEST(AreaSelectorStillsTest, StillsNotBegunAreDroppedWithTheirWindows) {
    ASSERT_FALSE(ui::compositingManagerRuns());
    {
        SlowStillScreens screens;
        screens.screenList = fourScreens(1);
        {
            // The provider lives in the outer block because a still may be running in it until the
            // selector's destructor returns. One of the four stills has begun by then, and the
            // other three must never start.
            AreaSelector selector(screens);
            selector.show({1, Rect::make(100, 100, 400, 200)}, true);
            ASSERT_TRUE(screens.firstBegins());
        }
        EXPECT_EQ(screens.begun().size(), 1u) << "closing the selector took the queued stills first";
    }
    SlowStillScreens screens;
    screens.screenList = fourScreens(1);
    AreaSelector selector(screens);
    selector.show({1, Rect::make(100, 100, 400, 200)}, true);
    ASSERT_TRUE(screens.firstBegins());
    selector.hide();
    // Shown again on another screen: its still comes right after the one under way.
    const Rect wide = Rect::make(0, 0, 1600, 900);
    screens.screenList = {screen(5, wide, wide)};
    selector.show({5, Rect::make(100, 100, 400, 200)}, true);
    // At most 2000 waits of 10 ms, about 20 s. The main loop does not turn here, so the second
    // still has to begin without its help.
    for (int wait = 0; screens.begun().size() < 2 && wait < 2000; ++wait) std::this_thread::sleep_for(10ms);
    // Had the stale stills stayed in the queue, the second entry would be the frame at x 1000
    // instead of the wide one.
    EXPECT_EQ(screens.begun(), (std::vector{Rect::make(0, 0, 1000, 800), wide}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace kiv::recorder
