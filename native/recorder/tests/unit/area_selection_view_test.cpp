// The area editor of one screen driven by synthetic mouse events: drawing, moving and resizing, what
// commits, the bar's place and the pointer shapes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <memory>
#include <vector>

#include "kiv/recorder/panel/area_selection_view.hpp"

namespace kiv::recorder {
namespace {

using foundation::Point;
using foundation::Rect;

// Both views share one state and tell by these identifiers whether the area is on their own
// screen.
constexpr uint32_t kViewFirst = 1;
constexpr uint32_t kViewSecond = 2;

class AreaSelectionViewTest : public ::testing::Test {
  protected:
    // Declared before the views because they are constructed with it. A change made through one
    // view is seen by the other.
    std::shared_ptr<AreaSelectionState> state_ = std::make_shared<AreaSelectionState>();
    std::vector<RecordingArea> commits_;
    int leaves_ = 0;
    // The visible frame starts 25 points down, so a test can tell clamping to the screen from
    // clamping to the visible frame.
    AreaSelectionView first_{{1440, 900}, Rect::make(0, 25, 1440, 875), kViewFirst, state_};
    AreaSelectionView second_{{1280, 1024}, Rect::make(0, 0, 1280, 1024), kViewSecond, state_};

    void SetUp() override {
        // The callbacks write into the fixture, so a test can count commits apart from changes to
        // the area in the state.
        state_->commit = [this](const RecordingArea& area) { commits_.push_back(area); };
        state_->leave = [this] { ++leaves_; };
    }

    // Builds the event the way Qt does: a move names no button of its own and carries the held
    // ones in buttons. sendEvent returns after delivery, so the result can be checked at once.
    static void send(QWidget& view, QEvent::Type type, Point at, Qt::MouseButtons buttons,
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QPointF local(at.x, at.y);
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, view.mapToGlobal(local), button, buttons, modifiers);
        QApplication::sendEvent(&view, &event);
    }
    static void press(QWidget& view, Point at) { send(view, QEvent::MouseButtonPress, at, Qt::LeftButton); }
    static void drag(QWidget& view, Point at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        send(view, QEvent::MouseMove, at, Qt::LeftButton, modifiers);
    }
    // By the time of a release the button is no longer held, hence NoButton.
    static void release(QWidget& view, Point at) { send(view, QEvent::MouseButtonRelease, at, Qt::NoButton); }
    static void hover(QWidget& view, Point at) { send(view, QEvent::MouseMove, at, Qt::NoButton); }

    // Sets the area without going through a commit, so commits_ stays empty.
    void select(uint32_t display, Rect rect) {
        state_->area = RecordingArea{display, rect};
        state_->refreshViews();
    }
};

TEST_F(AreaSelectionViewTest, DrawingGrowsFromTheAnchorAndCommitsOnceOnRelease) {
    press(first_, {500, 300});
    // Two points left and one up is still too little to count as a drag, so no area appears.
    drag(first_, {498, 299});
    EXPECT_EQ(state_->area, std::nullopt);
    EXPECT_FALSE(state_->isDragging);
    // The pointer is 30 by 10 points from the anchor at 500,300. Each side grows to the minimum of
    // 64 away from the anchor, towards the pointer: 500 - 64 = 436 and 300 - 64 = 236.
    drag(first_, {470, 290});
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(436, 236, 64, 64)}));
    EXPECT_TRUE(state_->isDragging);
    EXPECT_TRUE(first_.bar()->isHidden()) << "the bar hides while dragging";
    // The pointer crosses to the other side of the anchor, and the area turns over with it while
    // the anchor stays at 500,300.
    drag(first_, {900, 700});
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(500, 300, 400, 400)}));
    EXPECT_TRUE(commits_.empty());
    release(first_, {900, 700});
    EXPECT_EQ(commits_, (std::vector{RecordingArea{kViewFirst, Rect::make(500, 300, 400, 400)}}));
    EXPECT_FALSE(state_->isDragging);
    EXPECT_FALSE(first_.bar()->isHidden());
    EXPECT_EQ(first_.bar()->size(), QString::fromUtf8("800 \u00D7 800")) << "scale 2 without a window";

    // Into the menu-bar strip: clamped to the screen, not to the visible frame.
    press(first_, {100, 100});
    // y stops at 0, above the visible frame's 25, which leaves a height of 100.
    drag(first_, {300, -40});
    release(first_, {300, -40});
    EXPECT_EQ(commits_.back(), (RecordingArea{kViewFirst, Rect::make(100, 0, 200, 100)}));
}

TEST_F(AreaSelectionViewTest, ClicksCommitNothing) {
    select(kViewFirst, Rect::make(500, 300, 400, 200));
    // Inside the area, then on empty space with a wobble too small to start drawing.
    press(first_, {700, 400});
    release(first_, {700, 400});
    press(first_, {100, 800});
    // One point each way stays under the drag distance, so this counts as a click, and a click on
    // empty space does not clear the area.
    drag(first_, {101, 801});
    release(first_, {101, 801});
    EXPECT_TRUE(commits_.empty());
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(500, 300, 400, 200)}));
}

TEST_F(AreaSelectionViewTest, MovingStopsAtTheEdgeKeepingTheSize) {
    select(kViewFirst, Rect::make(500, 300, 400, 200));
    press(first_, {700, 400});
    // The pointer moves by 800,-20. That would put x at 1300, but 1440 - 400 = 1040 is the
    // furthest that keeps the width; y becomes 280.
    drag(first_, {1500, 380});
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(1040, 280, 400, 200)}));
    drag(first_, {-500, -500});
    release(first_, {-500, -500});
    // Two moves and one release give a single commit, with the area at the top-left corner in its
    // full size.
    EXPECT_EQ(commits_, (std::vector{RecordingArea{kViewFirst, Rect::make(0, 0, 400, 200)}}));
}

TEST_F(AreaSelectionViewTest, ShiftResizingKeepsTheRatioUntilShiftIsLetGo) {
    select(kViewFirst, Rect::make(100, 100, 320, 180));
    press(first_, {420, 190});  // the right edge
    // The width doubles to 640, so 16:9 makes the height 360. The area grows evenly about its
    // middle at y 190, which puts the top at 190 - 180 = 10.
    drag(first_, {740, 190}, Qt::ShiftModifier);
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(100, 10, 640, 360)}));
    // Without Shift the height and top return to those at the press, 180 and 100, so the resize
    // does not build on the previous step. The width is 800 - 100 = 700.
    drag(first_, {800, 190});
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(100, 100, 700, 180)}));
    release(first_, {800, 190});
    EXPECT_EQ(commits_.size(), 1u);
}

TEST_F(AreaSelectionViewTest, DrawingOnAnotherScreenMovesTheAreaThere) {
    select(kViewFirst, Rect::make(500, 300, 400, 200));
    EXPECT_FALSE(first_.bar()->isHidden());
    EXPECT_TRUE(second_.bar()->isHidden());
    // The drag starts on the other view, and the shared state then holds one area, on the second
    // screen.
    press(second_, {100, 100});
    drag(second_, {300, 300});
    release(second_, {300, 300});
    EXPECT_EQ(commits_, (std::vector{RecordingArea{kViewSecond, Rect::make(100, 100, 200, 200)}}));
    EXPECT_TRUE(first_.bar()->isHidden());
    EXPECT_FALSE(second_.bar()->isHidden());
    // The first screen shows only the dim.
    QImage picture(first_.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    first_.render(&picture, {}, {}, QWidget::DrawChildren);
    // The middle of the old area is as dim as a far corner, so no cut-out was left behind.
    EXPECT_EQ(picture.pixelColor(700, 400).alpha(), picture.pixelColor(10, 10).alpha());
    EXPECT_NEAR(picture.pixelColor(700, 400).alphaF(), 0.42, 0.01);
    // Drawn over the first screen's dim without clearing the picture, so a nearly clear pixel
    // means the view erases inside the area rather than merely leaving it unpainted.
    second_.render(&picture, {}, {}, QWidget::DrawChildren);
    EXPECT_LT(picture.pixelColor(200, 200).alpha(), 5) << "the cut-out";
}

TEST_F(AreaSelectionViewTest, ReadOnlyIgnoresPressesAndShowsNoGripsOrBar) {
    select(kViewFirst, Rect::make(500, 300, 400, 200));
    state_->editable = false;
    // The bar follows the state only when the views are refreshed.
    state_->refreshViews();
    EXPECT_TRUE(first_.bar()->isHidden());
    press(first_, {100, 100});
    drag(first_, {400, 400});
    release(first_, {400, 400});
    EXPECT_EQ(state_->area, (RecordingArea{kViewFirst, Rect::make(500, 300, 400, 200)}));
    EXPECT_TRUE(commits_.empty());
    // The area's corner would show a resize shape if the area could be edited.
    EXPECT_EQ(first_.cursorAt({500, 300}), Qt::ArrowCursor);
    // No grip at the top-left corner: the dashed outline's pixel only.
    QImage picture(first_.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    first_.render(&picture, {}, {}, QWidget::DrawChildren);
    EXPECT_LT(picture.pixelColor(497, 297).alpha(), 120);
    // No refresh follows: painting reads the flag itself, so rendering again is enough to bring
    // the grip out, three points outside the corner.
    state_->editable = true;
    first_.render(&picture, {}, {}, QWidget::DrawChildren);
    EXPECT_EQ(picture.pixelColor(497, 297), QColor(Qt::white)) << "a grip";
}

TEST_F(AreaSelectionViewTest, PointerShapeTellsWhatAPressWouldDo) {
    EXPECT_EQ(first_.cursorAt({100, 100}), Qt::CrossCursor) << "no area";
    // The point 150,150 lies inside this area by its numbers alone, so the cross shows that the
    // display is compared too.
    select(kViewSecond, Rect::make(100, 100, 200, 100));
    EXPECT_EQ(first_.cursorAt({150, 150}), Qt::CrossCursor) << "the area on another screen";
    select(kViewFirst, Rect::make(500, 300, 400, 200));
    const QRect bar = first_.bar()->geometry();
    // Adding 0.0 turns the integers into doubles, since braces do not allow that narrowing for
    // values not known at compile time.
    EXPECT_EQ(first_.cursorAt({bar.center().x() + 0.0, bar.center().y() + 0.0}), Qt::ArrowCursor);
    // The area spans x 500 to 900 and y 300 to 500. A corner goes before the edges that meet
    // there, and opposite corners share a shape. A point two inside the left edge or three below
    // the bottom one still counts as on the edge.
    const struct {
        Point at;
        Qt::CursorShape shape;
    } cases[] = {
        {{500, 300}, Qt::SizeFDiagCursor}, {{900, 500}, Qt::SizeFDiagCursor},
        {{900, 300}, Qt::SizeBDiagCursor}, {{500, 500}, Qt::SizeBDiagCursor},
        {{502, 400}, Qt::SizeHorCursor},   {{900, 400}, Qt::SizeHorCursor},
        {{700, 300}, Qt::SizeVerCursor},   {{700, 503}, Qt::SizeVerCursor},
        {{700, 400}, Qt::OpenHandCursor},  {{100, 100}, Qt::CrossCursor},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_.cursorAt(c.at), c.shape) << c.at.x << "," << c.at.y;
    }
    // cursorAt() only answers a question; the hover checks that the view really sets the shape,
    // and the press that it changes as the move begins.
    hover(first_, {700, 400});
    EXPECT_EQ(first_.cursor().shape(), Qt::OpenHandCursor);
    press(first_, {700, 400});
    EXPECT_EQ(first_.cursor().shape(), Qt::ClosedHandCursor);
    release(first_, {700, 400});
}

TEST_F(AreaSelectionViewTest, TheBarsButtonLeaves) {
    select(kViewFirst, Rect::make(500, 300, 400, 200));
    HoverFillButton* close = first_.bar()->closeButton();
    EXPECT_EQ(close->toolTip(), "Record the whole screen instead (Esc)");
    EXPECT_EQ(close->accessibleName(), "Stop recording an area");
    // click() runs the connected handler before it returns, so the count can be checked on the
    // next line.
    close->click();
    EXPECT_EQ(leaves_, 1);
    EXPECT_EQ(first_.bar()->height(), 34);
}

TEST(AreaBarLayout, PlacesTheBarBelowAboveOrInsideTheArea) {
    const Rect visible = Rect::make(0, 25, 1440, 875);
    const foundation::Size bar{150, 34};
    // Centred on the area and 10 below it: 500 + 200 - 75 = 625 and 500 + 10 = 510. A bottom at
    // 870 leaves too little room, so the bar goes above, at 600 - 10 - 34 = 556. With no room on
    // either side it goes inside, at 890 - 10 - 34 = 846. Sideways it stays 10 from the visible
    // edges, so x is at most 1440 - 150 - 10 = 1280. The origin is rounded: 135.4 gives 135 and
    // 410.5 gives 411.
    const struct {
        Rect area;
        Point origin;
    } cases[] = {
        {Rect::make(500, 300, 400, 200), {625, 510}},  {Rect::make(500, 600, 400, 270), {625, 556}},
        {Rect::make(0, 30, 1440, 860), {645, 846}},    {Rect::make(0, 300, 100, 100), {10, 410}},
        {Rect::make(1400, 300, 40, 100), {1280, 410}}, {Rect::make(10.4, 300, 400, 100.5), {135, 411}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AreaBarLayout::origin(c.area, bar, visible), c.origin)
            << c.area.origin.x << "," << c.area.origin.y;
    }
}

}  // namespace
}  // namespace kiv::recorder
