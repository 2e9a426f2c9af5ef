// The microphone hint card: where it goes, what it says and announces, its fade, its window, and
// when it leaves the screen; timers on virtual time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using foundation::Rect;
using foundation::Size;

// Here y grows upwards. For "below", the card is centred at 700, so x is 700 - 50 = 650, and y is
// 500 - 6 - 56 + 8 = 446: a gap of 6 points, the card's height, and 8 points of transparent margin
// given back.
TEST(SilentMicHintLayout, PutsTheCardBelowThePanelOrAboveItAndKeepsItOnTheScreen) {
    const Rect screen = Rect::make(0, 0, 1440, 900);
    // For a card wider than the screen the right edge wins: centring gives -300, but x ends at
    // 1440 - 2000 = -560, so the overflow is on the left. With a width of 101, x is 649.5 and y is
    // 446.5, which round to 650 and 447.
    const struct {
        const char* name;
        Size size;
        Rect panel;
        Rect expected;
    } cases[] = {
        {"below", {100, 56}, Rect::make(500, 500, 400, 80), Rect::make(650, 446, 100, 56)},
        // 40 - 6 - 56 + 8 = -14 would leave the frame: above the panel instead.
        {"above", {100, 56}, Rect::make(500, 40, 400, 80), Rect::make(650, 40 + 80 + 6 - 8, 100, 56)},
        {"pulled in from the right",
         {300, 56},
         Rect::make(1300, 500, 200, 80),
         Rect::make(1140, 446, 300, 56)},
        {"pulled in from the left", {300, 56}, Rect::make(-50, 500, 200, 80), Rect::make(0, 446, 300, 56)},
        {"wider than the screen", {2000, 56}, Rect::make(500, 500, 400, 80), Rect::make(-560, 446, 2000, 56)},
        {"half points round away from zero",
         {101, 56},
         Rect::make(500, 500.5, 400, 80),
         Rect::make(650, 447, 101, 56)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SilentMicHintLayout::frame(c.size, c.panel, screen), c.expected) << c.name;
    }
}

// Without a screen the layout falls back to 1440 by 900, so x is 720 - 100 = 620. On the second
// screen the centre is 1440 + 960 = 2400, which gives x 2300, and y is 1080 - 10 - 56 + 8 = 1022.
TEST(SilentMicHintLayout, PutsTheCardTenPointsBelowTheTopOfAScreenOrOfTheFallback) {
    // The card's own top is 10 points below the frame's top: its 8-point margin reaches above it.
    EXPECT_EQ(SilentMicHintLayout::top({200, 56}, std::nullopt), Rect::make(620, 900 - 10 - 56 + 8, 200, 56));
    EXPECT_EQ(SilentMicHintLayout::top({200, 56}, Rect::make(1440, 0, 1920, 1080)),
              Rect::make(2300, 1022, 200, 56));
}

TEST(SilentMicHintLayout, TheScreenOverlappedMostWinsAndTheEarlierOnATie) {
    const std::vector<Rect> screens = {Rect::make(0, 0, 1000, 800), Rect::make(1000, 0, 1000, 800)};
    // The first rectangle spans x 900 to 1300, so 100 points lie on the first screen and 300 on
    // the second. At 800 each screen gets 200, and the earlier one is taken. An overlap of zero
    // width, as when only an edge touches, does not count.
    const struct {
        const char* name;
        Rect rect;
        std::vector<Rect> screens;
        std::optional<std::size_t> index;
    } cases[] = {
        {"mostly on the second", Rect::make(900, 100, 400, 300), screens, 1},
        {"mostly on the first", Rect::make(700, 100, 400, 300), screens, 0},
        {"equal overlaps", Rect::make(800, 100, 400, 300), screens, 0},
        {"on no screen", Rect::make(-500, -500, 100, 100), screens, std::nullopt},
        {"touching only an edge", Rect::make(-100, 0, 100, 100), screens, std::nullopt},
        {"no screens", Rect::make(0, 0, 100, 100), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SilentMicWatch::screenIndex(c.rect, c.screens), c.index) << c.name;
    }
}

// Both kinds of static share a symbol and a title and differ in the advice: replug before a take,
// restart once one is running.
TEST(SilentMicHintCopy, TitlesDetailsSymbolsAndTheSpokenText) {
    EXPECT_EQ(SilentMicHintCopy::spoken("Desk Mic", MicProblem::silent),
              "No sound from Desk Mic. Check it isn't muted.");
    EXPECT_EQ(SilentMicHintCopy::spoken("Desk Mic", MicProblem::noisy),
              "Static from Desk Mic. Replug it, straight into your Mac.");
    EXPECT_EQ(SilentMicHintCopy::spoken("Desk Mic", MicProblem::noisyTake),
              "Static from Desk Mic. Restart the take to record it clean.");
    EXPECT_STREQ(SilentMicHintCopy::symbol(MicProblem::silent), "mic.slash.fill");
    EXPECT_STREQ(SilentMicHintCopy::symbol(MicProblem::noisy), "waveform.badge.exclamationmark");
    EXPECT_STREQ(SilentMicHintCopy::symbol(MicProblem::noisyTake), "waveform.badge.exclamationmark");
}

// Builds a fresh hint for each test on one fake screen and a virtual clock, so fades advance only
// when a test says so. The hint is declared last and thus destroyed before the screens and the
// scheduler it was given.
class SilentMicHintTest : public ::testing::Test {
  protected:
    ui::VirtualScheduler scheduler_;
    capture::FakeShareableContentProvider screens_;
    std::unique_ptr<SilentMicHint> hint_;

    void SetUp() override {
        // The visible frame starts 25 points below the top of the display, so a card placed by the
        // full frame would land in a different spot from one placed by the visible frame.
        screens_.screenList = {{1, "main", Rect::make(0, 0, 1440, 900), 1, Rect::make(0, 25, 1440, 875)}};
        hint_ = std::make_unique<SilentMicHint>(screens_, scheduler_);
    }

    SilentMicHint::Placement top() const { return SilentMicHint::Top{screens_.screenList[0]}; }
};

TEST_F(SilentMicHintTest, AnnouncesANewProblemOnceAndSwapsTheTexts) {
    hint_->show("Desk Mic", MicProblem::silent, top());
    // The same device with the same problem is already on screen, so it is not spoken a second
    // time.
    hint_->show("Desk Mic", MicProblem::silent, top());
    ASSERT_EQ(hint_->announcements(),
              std::vector<std::string>{"No sound from Desk Mic. Check it isn't muted."});
    EXPECT_EQ(hint_->view()->accessibleName(),
              QStringLiteral("No sound from Desk Mic. Check it isn't muted."));

    // Another problem on the same device counts as news: it is announced and its texts replace the
    // old ones without a hide in between.
    hint_->show("Desk Mic", MicProblem::noisy, top());
    EXPECT_EQ(hint_->announcements().size(), 2U);
    EXPECT_EQ(hint_->announcements().back(), "Static from Desk Mic. Replug it, straight into your Mac.");
    EXPECT_EQ(hint_->state().problem, MicProblem::noisy);
    EXPECT_EQ(hint_->view()->accessibleName(),
              QStringLiteral("Static from Desk Mic. Replug it, straight into your Mac."));
}

TEST_F(SilentMicHintTest, ARepeatedShowWithNothingChangedSetsNoFrameAndWritesNoState) {
    hint_->show("Desk Mic", MicProblem::silent, top());
    // Lets the fade finish first, so the counts taken next are settled and later growth could come
    // only from the repeated shows.
    scheduler_.advance(0.5);
    const int frames = hint_->frameWrites();
    const int writes = hint_->stateWrites();
    ASSERT_EQ(frames, 1);
    for (int i = 0; i < 5; ++i) {
        hint_->show("Desk Mic", MicProblem::silent, top());
        scheduler_.advance(0.2);
    }
    EXPECT_EQ(hint_->frameWrites(), frames);
    EXPECT_EQ(hint_->stateWrites(), writes);
    // The card is 56 points high (40 and its margins) and its own top 10 points below the visible
    // frame's top.
    const QRect card = hint_->window()->geometry();
    EXPECT_EQ(card.height(), 56);
    // The window includes the 8-point margin, so its top is at 27 and the card's own top at 35.
    EXPECT_EQ(card.top() + 8, 25 + 10);
    // Half a point of tolerance covers a card of odd width, which cannot be centred exactly on
    // 720.
    EXPECT_NEAR(card.x() + card.width() / 2.0, 720, 0.5);
}

TEST_F(SilentMicHintTest, HidingTakesTheCardOffAfterItsFadeUnlessShownAgain) {
    hint_->show("Desk Mic", MicProblem::silent, top());
    scheduler_.advance(0.5);
    // The same window is kept through hiding and showing, so this pointer stays usable for the
    // whole test.
    QWidget* window = hint_->window();
    ASSERT_TRUE(window->isVisible());

    hint_->hide();
    scheduler_.advance(0.31);
    EXPECT_TRUE(window->isVisible());
    // Shown again just before the window would have been taken off. The second that follows runs
    // well past that moment, so a removal left pending would be noticed.
    hint_->show("Desk Mic", MicProblem::silent, top());
    scheduler_.advance(1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(hint_->isShown());
    // A show after a hide announces again.
    EXPECT_EQ(hint_->announcements().size(), 2U);

    hint_->hide();
    // A repeated hide neither removes the card early nor puts it off: it is still there at 0.31 s
    // and gone by 0.33 s.
    hint_->hide();
    scheduler_.advance(0.31);
    EXPECT_TRUE(window->isVisible());
    scheduler_.advance(0.02);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(hint_->isShown());
}

TEST_F(SilentMicHintTest, FadesAndSlidesInOverAQuarterSecondAndOnlyFadesWithReducedMotion) {
    hint_->show("Desk Mic", MicProblem::silent, top());
    SilentMicHintView& view = *hint_->view();
    // The window starts out fully transparent, and the change to visible comes with a later step
    // of the scheduler, which gives the fade a start to run from.
    EXPECT_FALSE(hint_->state().visible);
    EXPECT_EQ(view.shown(), 0);
    scheduler_.advance(0.1);
    EXPECT_TRUE(hint_->state().visible);
    // After 0.1 s of a quarter second an even fade would be at about 0.4; the card also slides,
    // from an offset of -6 towards 0.
    EXPECT_GT(view.shown(), 0.3);
    EXPECT_LT(view.shown(), 1);
    EXPECT_LT(view.offset(), 0);
    EXPECT_GT(view.offset(), -6);
    scheduler_.advance(0.2);
    EXPECT_EQ(view.shown(), 1);
    EXPECT_EQ(view.offset(), 0);

    hint_->hide();
    EXPECT_FALSE(view.reducesMotion());
    // Switched on while the card is fading out: the offset must be 0 from then on, while the
    // opacity goes on falling.
    hint_->setReducesMotion(true);
    scheduler_.advance(0.1);
    EXPECT_GT(view.shown(), 0);
    EXPECT_LT(view.shown(), 0.7);
    EXPECT_EQ(view.offset(), 0);
    // More than half the change is done at half time, so the fade starts fast and slows down.
    EXPECT_GT(SilentMicHintView::easeOut(0.5), 0.5);
}

TEST_F(SilentMicHintTest, TheCardIsAFloatingPanelThatTakesNoFocusAndNoClicks) {
    hint_->show("Desk Mic", MicProblem::silent, top());
    QWidget& window = *hint_->window();
    const ui::FloatingPanelOptions expected{.level = ui::kFloatingWindowLevel,
                                            .takesFocus = false,
                                            .clickThrough = true,
                                            .onAllDesktops = true,
                                            .excludedFromCapture = true,
                                            .ignoresWindowCycling = true};
    // Compares the whole set of options at once, so a change to any of them fails here; the flags
    // and attributes below check what Qt itself was told.
    EXPECT_EQ(ui::floatingPanelOptions(window), expected);
    const Qt::WindowFlags flags = window.windowFlags();
    for (const Qt::WindowType flag :
         {Qt::FramelessWindowHint, Qt::WindowDoesNotAcceptFocus, Qt::WindowTransparentForInput}) {
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    }
    EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
}

TEST_F(SilentMicHintTest, FollowsThePanelWindowAndLeavesAWindowThatIsGone) {
    auto panel = std::make_unique<QWidget>();
    panel->setGeometry(300, 200, 500, 80);
    panel->show();
    hint_->show("Desk Mic", MicProblem::silent, SilentMicHint::Beside{panel.get()});
    EXPECT_EQ(hint_->followed(), panel.get());
    const QRect before = hint_->window()->geometry();
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. Qt's y grows downwards,
    // so the gap of 6 is added and the card's 8-point margin is taken off.
    EXPECT_EQ(before.top(), panel->frameGeometry().bottom() + 1 + 6 - 8);

    const QPoint frameBefore = panel->frameGeometry().topLeft();
    panel->move(400, 300);
    // Delivers events already posted for the move without running a whole event loop.
    QCoreApplication::sendPostedEvents();
    const QRect after = hint_->window()->geometry();
    // Compared with how far the panel really moved rather than with a fixed 100 by 100, since the
    // window system may adjust a requested position.
    EXPECT_EQ(after.topLeft() - before.topLeft(), panel->frameGeometry().topLeft() - frameBefore);
    EXPECT_NE(after, before);

    // A top placement leaves the window alone.
    hint_->show("Desk Mic", MicProblem::silent, top());
    EXPECT_EQ(hint_->followed(), nullptr);
    hint_->show("Desk Mic", MicProblem::silent, SilentMicHint::Beside{panel.get()});
    // Made while the panel exists and used after it is destroyed: the placement must notice that
    // its window is gone.
    const SilentMicHint::Placement gone = SilentMicHint::Beside{panel.get()};
    panel.reset();
    const int frames = hint_->frameWrites();
    hint_->place(gone);
    // With no window to stand beside, the card stays where it was and no new frame is set.
    EXPECT_EQ(hint_->frameWrites(), frames);
}

}  // namespace
}  // namespace kiv::recorder
