// The outline around a recording area: where its panel goes, that it stays put when nothing
// changed, and when it hides.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <chrono>

#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/panel/area_outline.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/floating_panel.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using foundation::Rect;

// The identifiers differ from the positions in the screen list, so looking a screen up by index
// would not find it.
constexpr uint32_t kOutlineFirst = 21;
constexpr uint32_t kOutlineSecond = 22;

// Counts what the panel goes through: moves, resizes and paints.
class Changes : public QObject {
  public:
    int count = 0;

  protected:
    // Returning false passes the event on to the panel, so counting does not change what the panel
    // does.
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Paint) ++count;
        return false;
    }
};

class AreaOutlineTest : public ::testing::Test {
  protected:
    // Declared before the outline, which is constructed from it; members are initialized in this
    // order and destroyed in reverse.
    capture::FakeShareableContentProvider provider_;
    AreaOutline outline_{provider_};

    // The second screen begins 100 points lower than the first, so a mix-up of the screens'
    // vertical origins shows in the expected frames.
    void SetUp() override {
        provider_.screenList = {
            {kOutlineFirst, "first", Rect::make(0, 0, 1440, 900), 1, Rect::make(0, 25, 1440, 875)},
            {kOutlineSecond, "second", Rect::make(1440, 100, 1280, 1024), 1,
             Rect::make(1440, 100, 1280, 1024)},
        };
    }
};

TEST_F(AreaOutlineTest, FramesTheAreaThreePointsOutsideWithoutPullingItBack) {
    // The frame counts y upwards from the bottom of the first screen, the geometry downwards from
    // its top. For the first area, the geometry's y is 100 - 3 = 97 and the frame's is 900 - 97 -
    // 206 = 597. An x of -3 is off the screen and stays so.
    const struct {
        RecordingArea area;
        Rect frame;
        QRect geometry;
    } cases[] = {
        {{kOutlineFirst, Rect::make(0, 100, 400, 200)},
         Rect::make(-3, 597, 406, 206),
         QRect(-3, 97, 406, 206)},
        {{kOutlineSecond, Rect::make(100, 0, 640, 360)},
         Rect::make(1537, 437, 646, 366),
         QRect(1537, 97, 646, 366)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AreaOutline::frame(c.area, provider_.screenList), c.frame);
        outline_.show(c.area);
        ASSERT_NE(outline_.window(), nullptr);
        EXPECT_EQ(outline_.window()->geometry(), c.geometry);
        EXPECT_TRUE(outline_.window()->isVisible());
    }
    // Clicks must reach what lies under the outline, and the recording must not contain it.
    const auto options = ui::floatingPanelOptions(*outline_.window());
    EXPECT_TRUE(options.clickThrough);
    EXPECT_FALSE(options.takesFocus);
    EXPECT_TRUE(options.excludedFromCapture);
}

TEST_F(AreaOutlineTest, TheSameAreaNeitherMovesNorRepaintsThePanel) {
    const RecordingArea area{kOutlineFirst, Rect::make(100, 100, 400, 200)};
    outline_.show(area);
    QWidget* panel = outline_.window();
    // Lets the events of the first showing pass before the filter is installed, or they would be
    // counted.
    ui::processEventsFor(20ms);
    Changes changes;
    panel->installEventFilter(&changes);
    outline_.show(area);
    ui::processEventsFor(20ms);
    EXPECT_EQ(changes.count, 0);
    // Ten points to the right: this shows that the counter does notice a change, so the zero above
    // means something.
    outline_.show(RecordingArea{kOutlineFirst, Rect::make(110, 100, 400, 200)});
    ui::processEventsFor(20ms);
    EXPECT_GT(changes.count, 0);
    EXPECT_EQ(outline_.window(), panel);
    // The panel belongs to the fixture and outlives the local filter.
    panel->removeEventFilter(&changes);
}

TEST_F(AreaOutlineTest, HidesForNoAreaOrADisplayThatIsGone) {
    // The window is made for the first area that can be shown, so there is none yet.
    outline_.show(std::nullopt);
    EXPECT_EQ(outline_.window(), nullptr);
    outline_.show(RecordingArea{kOutlineSecond, Rect::make(100, 100, 400, 200)});
    QWidget* panel = outline_.window();
    const QRect geometry = panel->geometry();
    // No screen has the identifier 99. The panel hides where it was, and showing a known display
    // brings the same panel back.
    outline_.show(RecordingArea{99, Rect::make(100, 100, 400, 200)});
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->geometry(), geometry) << "not drawn somewhere else";
    outline_.show(RecordingArea{kOutlineSecond, Rect::make(100, 100, 400, 200)});
    EXPECT_TRUE(panel->isVisible());
    outline_.show(std::nullopt);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(outline_.window(), panel);
}

TEST(AreaOutlineStrokes, DrawsADarkBandWithWhiteDashesOnItsOuterEdge) {
    AreaOutlineStrokes view;
    // An area of 100 by 100 with three points added on each side.
    view.resize(106, 106);
    QImage picture(view.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, so the pixels not painted by the view
    // stay transparent.
    view.render(&picture, {}, {}, QWidget::DrawChildren);
    EXPECT_EQ(picture.pixelColor(53, 53).alpha(), 0) << "the area itself stays clear";
    // Along the top edge: white dashes on the outer line, the dark band under it.
    int white = 0;
    int gaps = 0;
    // 86 columns, keeping clear of the corners. Blended pixels at the ends of a dash may count as
    // neither white nor gap, so the limits below add up to less than 86.
    for (int x = 10; x < 96; ++x) {
        const QColor outer = picture.pixelColor(x, 0);
        if (outer.red() > 200 && outer.alpha() > 150) ++white;
        if (outer.red() < 60 && outer.alpha() > 40) ++gaps;
        EXPECT_EQ(picture.pixelColor(x, 2).red(), 0);
        EXPECT_NEAR(picture.pixelColor(x, 2).alphaF(), 0.35, 0.03);
    }
    EXPECT_GT(white, 40);
    EXPECT_GT(gaps, 20);
}

}  // namespace
}  // namespace kiv::recorder
