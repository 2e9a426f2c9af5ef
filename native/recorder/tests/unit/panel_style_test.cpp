// The panels' palette and styles: colours by appearance, the button's looks, the shared components.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"

namespace kiv::recorder {
namespace {

using ui::Appearance;

// The colour is given as 0xRRGGBB. QColor::fromRgb ignores the alpha bits and yields an opaque
// colour, so the opacity has to be set afterwards.
QColor rgba(uint32_t rgb, double opacity = 1) {
    QColor color = QColor::fromRgb(rgb);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// Colours compared as 8-bit channels, the way they are drawn.
void expectColor(const QColor& actual, const QColor& expected, const std::string& what) {
    EXPECT_EQ(actual.rgba(), expected.rgba())
        << what << ": " << actual.name(QColor::HexArgb).toStdString() << " instead of "
        << expected.name(QColor::HexArgb).toStdString();
}

// The colour scheme reader is shared by the whole program. Each test starts with one that answers
// 2, for light, so the desktop's real setting has no influence, and hands it back empty at the end
// so that the answer does not reach other tests.
class PanelStyleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::setColorSchemeReader([] { return std::optional<uint32_t>(2); });
    }
    void TearDown() override { ui::setColorSchemeReader({}); }
};

// A colour is resolved for a widget, and what counts is the window that widget belongs to. A
// forced appearance on the window comes first, and without one the system's scheme decides.
TEST_F(PanelStyleTest, PaletteResolvesAgainstTheAppearanceOfTheWindowItIsDrawnIn) {
    struct Case {
        const char* name;
        AdaptiveColor color;
        QColor dark;
        QColor light;
    };
    const Case cases[] = {
        {"surface", RecorderPanelPalette::surface, rgba(0x15161B), rgba(0xFFFFFF)},
        {"inset", RecorderPanelPalette::inset, rgba(0x0D0E11), rgba(0xEEEEF3)},
        {"raised", RecorderPanelPalette::raised, rgba(0x22242B), rgba(0xF1F1F6)},
        {"violet", RecorderPanelPalette::violet, rgba(0x7A6CFF), rgba(0x6354F5)},
        {"action", RecorderPanelPalette::action, rgba(0x6354F5), rgba(0x6354F5)},
        {"warning", RecorderPanelPalette::warning, rgba(0xFFCC73), rgba(0x855000)},
        {"ink", RecorderPanelPalette::ink, rgba(0xFFFFFF), rgba(0x0F121E)},
        {"hairline", RecorderPanelPalette::hairline, rgba(0xFFFFFF, 0.12), rgba(0x0F121E, 0.12)},
        {"separator", RecorderPanelPalette::separator, rgba(0xFFFFFF, 0.07), rgba(0x0F121E, 0.07)},
    };
    // The system is light; windows force their own.
    QWidget dark, light, unknown, following;
    ui::setForcedAppearance(dark, "dark");
    ui::setForcedAppearance(light, "light");
    // This name is neither of the two known ones. With a light system the window gets the light
    // colours.
    ui::setForcedAppearance(unknown, "vibrant");
    // Nothing is forced on the child itself, so it can get the dark colours only by way of its
    // window.
    QWidget inDark(&dark);
    for (const Case& c : cases) {
        expectColor(c.color.resolved(inDark), c.dark, std::string(c.name) + " dark");
        expectColor(c.color.resolved(light), c.light, std::string(c.name) + " light");
        expectColor(c.color.resolved(unknown), c.light, std::string(c.name) + " unknown");
        expectColor(c.color.resolved(following), c.light, std::string(c.name) + " system");
    }
    // The system turning dark changes the windows that force nothing.
    ui::setColorSchemeReader([] { return std::optional<uint32_t>(1); });
    expectColor(RecorderPanelPalette::surface.resolved(following), rgba(0x15161B), "surface, dark system");
    expectColor(RecorderPanelPalette::surface.resolved(light), rgba(0xFFFFFF), "surface, forced light");
}

TEST_F(PanelStyleTest, BrightnessAddsToEveryChannelClamped) {
    // The amount is a share of the full channel range: 0.06 * 255 = 15.3, so 15 is added, and 250
    // stops at 255. Likewise -0.08 takes away 20, and 10 stops at 0. Alpha is not changed.
    expectColor(brightened(QColor(100, 200, 250, 128), 0.06), QColor(115, 215, 255, 128), "lighter");
    expectColor(brightened(QColor(10, 100, 255), -0.08), QColor(0, 80, 235), "darker");
    QImage image(2, 1, QImage::Format_ARGB32_Premultiplied);
    image.setPixelColor(0, 0, QColor(100, 100, 100, 255));
    // In a premultiplied image a clear pixel has every channel at zero. Brightening must leave it
    // clear, or the area around a drawn shape would start to show.
    image.setPixelColor(1, 0, Qt::transparent);
    brighten(image, 0.06);
    EXPECT_EQ(image.pixelColor(0, 0).red(), 115);
    EXPECT_EQ(image.pixelColor(1, 0).alpha(), 0);
}

// The style's two flags are prominent and selected, and prominent wins when both are set. Pressed
// wins over hovering, with -0.08 instead of 0.06. A disabled button ignores both and loses the
// prominent fill and border, but keeps the heavier weight, so its text does not change width when
// it is enabled.
TEST_F(PanelStyleTest, ButtonLooksByState) {
    struct Case {
        const char* what;
        RecorderPanelButtonStyle style;
        bool enabled, pressed, hovering;
        QColor foreground, background, border;
        double brightness;
        QFont::Weight weight;
    };
    // The expected colours are the light palette's values written out again, so a change to the
    // palette shows up here as well.
    const QColor ink = rgba(0x0F121E), raised = rgba(0xF1F1F6), hairline = rgba(0x0F121E, 0.12);
    const QColor black16 = rgba(0x000000, 0.16), action = rgba(0x6354F5);
    const Case cases[] = {
        {"plain", {}, true, false, false, ink, raised, hairline, 0, QFont::Medium},
        {"plain hovered", {}, true, false, true, ink, raised, hairline, 0.06, QFont::Medium},
        {"plain pressed while hovered", {}, true, true, true, ink, raised, hairline, -0.08, QFont::Medium},
        {"prominent", {true, false}, true, false, false, Qt::white, action, black16, 0, QFont::DemiBold},
        {"prominent and selected",
         {true, true},
         true,
         false,
         true,
         Qt::white,
         action,
         black16,
         0.06,
         QFont::DemiBold},
        {"selected",
         {false, true},
         true,
         true,
         false,
         ink,
         rgba(0x6354F5, 0.2),
         rgba(0x6354F5, 0.68),
         -0.08,
         QFont::DemiBold},
        {"disabled prominent pressed",
         {true, false},
         false,
         true,
         true,
         rgba(0x0F121E, 0.42),
         raised,
         hairline,
         0,
         QFont::DemiBold},
        {"disabled hovered",
         {},
         false,
         false,
         true,
         rgba(0x0F121E, 0.42),
         raised,
         hairline,
         0,
         QFont::Medium},
    };
    for (const Case& c : cases) {
        const auto look = c.style.look(c.enabled, c.pressed, c.hovering, Appearance::light);
        expectColor(look.foreground, c.foreground, std::string(c.what) + " foreground");
        expectColor(look.background, c.background, std::string(c.what) + " background");
        expectColor(look.border, c.border, std::string(c.what) + " border");
        EXPECT_DOUBLE_EQ(look.brightness, c.brightness) << c.what;
        EXPECT_EQ(look.weight, c.weight) << c.what;
    }
    // Selected in the dark uses the dark violet.
    const auto dark = RecorderPanelButtonStyle{false, true}.look(true, false, false, Appearance::dark);
    expectColor(dark.border, rgba(0x7A6CFF, 0.68), "selected border, dark");
}

TEST_F(PanelStyleTest, ButtonIsOneLineAtLeast28PointsTallAndClickableOnItsWholeShape) {
    RecorderPanelButton button(QStringLiteral("Record the whole screen with the camera in the corner"));
    EXPECT_GE(button.sizeHint().height(), 28);
    EXPECT_GE(button.minimumSizeHint().height(), 28);
    // The height asked for is below the minimum, so the button stays at 28 or more. The width of
    // 90 is too narrow for the label and forces it to be cut.
    button.resize(90, 10);
    EXPECT_GE(button.height(), 28);
    EXPECT_TRUE(button.shownText().endsWith(QChar(0x2026)));
    // The cut affects only what is drawn. The full label stays in text().
    EXPECT_LT(button.shownText().size(), button.text().size());
    EXPECT_EQ(button.font().pixelSize(), 12);
    EXPECT_EQ(button.font().weight(), QFont::Medium);
    // The weight belongs to the style, so changing the style has to update the font as well.
    button.setPanelStyle({true, false});
    EXPECT_EQ(button.font().weight(), QFont::DemiBold);

    // A label with a line break shows its first line, with an ellipsis for the rest, even where
    // the width would be enough.
    RecorderPanelButton twoLines(QStringLiteral("Start\nnow"));
    twoLines.resize(200, 28);
    EXPECT_EQ(twoLines.shownText(), QStringLiteral("Start") + QChar(0x2026));

    RecorderPanelButton fits(QStringLiteral("Start"));
    // The size hint must leave room for the whole label, otherwise a button laid out at its own
    // preferred size would cut its text.
    fits.resize(fits.sizeHint());
    EXPECT_EQ(fits.shownText(), QStringLiteral("Start"));
    // The rounded corners are outside the hit area; the rest of the rectangle is inside.
    int clicks = 0;
    QObject::connect(&fits, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    // The first point is in the clipped corner and must not click. The other two, the middle and a
    // point 4 from the left edge at half height, must, which makes two clicks.
    for (const QPoint at :
         {QPoint(0, 0), QPoint(fits.width() / 2, fits.height() / 2), QPoint(4, fits.height() / 2)}) {
        QMouseEvent press(QEvent::MouseButtonPress, at, fits.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          {});
        QMouseEvent release(QEvent::MouseButtonRelease, at, fits.mapToGlobal(at), Qt::LeftButton, {}, {});
        // Events sent straight to the button skip the window system, so it is the button's own hit
        // test that accepts or refuses the point. A click needs the press and the release.
        QApplication::sendEvent(&fits, &press);
        QApplication::sendEvent(&fits, &release);
    }
    EXPECT_EQ(clicks, 2);
}

TEST_F(PanelStyleTest, HoverFillAndModeTileOpacities) {
    struct Case {
        HoverFill fill;
        double rest, hovered, pressed;
    };
    const Case cases[] = {
        {HoverFill::circle(0.08), 0.08, 0.16, 0.22},
        {ModeTileStyle::fill(), 0, 0.08, 0.14},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(c.fill.opacity(false, false), c.rest);
        EXPECT_DOUBLE_EQ(c.fill.opacity(false, true), c.hovered);
        EXPECT_DOUBLE_EQ(c.fill.opacity(true, false), c.pressed);
        EXPECT_DOUBLE_EQ(c.fill.opacity(true, true), c.pressed);
    }
    EXPECT_EQ(ModeTileStyle::fill(), HoverFill::roundedRectangle(11, 0));

    HoverFillButton tile(ModeTileStyle::fill());
    ModeTileStyle::apply(tile);
    EXPECT_DOUBLE_EQ(tile.tileOpacity(), 1);
    // Setting the button down changes its state without any mouse event or click. The fill grows
    // stronger while the tile as a whole fades to 0.8, and both follow the state directly.
    tile.setDown(true);
    EXPECT_DOUBLE_EQ(tile.fillOpacity(), 0.14);
    EXPECT_DOUBLE_EQ(tile.tileOpacity(), 0.8);
    tile.setDown(false);
    EXPECT_DOUBLE_EQ(tile.tileOpacity(), 1);
}

// The last argument chooses between the look inside a panel, true, and the look elsewhere, false.
// The window is forced dark while the system is light, so the colours expected below also show
// that the labels follow their window.
TEST_F(PanelStyleTest, SettingLabelSizesAndALongValueCutAtItsEnd) {
    QWidget window;
    ui::setForcedAppearance(window, "dark");
    auto* layout = new QVBoxLayout(&window);
    auto* panel =
        new SettingLabel("mic", QStringLiteral("A very long microphone name that never fits"), true);
    auto* elsewhere = new SettingLabel("display", QStringLiteral("Built-in"), false);
    // Adding a label to the layout makes it a child of the window, which then deletes it.
    layout->addWidget(panel);
    layout->addWidget(elsewhere);
    window.resize(160, 100);
    window.show();
    // The layout sets the labels' sizes while events are handled, so the measurements below need
    // this turn first.
    QApplication::processEvents();

    EXPECT_EQ(panel->height(), 28);
    EXPECT_DOUBLE_EQ(panel->cornerRadius(), 9);
    expectColor(panel->fillColor(), rgba(0x22242B), "panel fill");
    expectColor(panel->edgeColor(), rgba(0xFFFFFF, 0.12), "panel edge");
    EXPECT_EQ(elsewhere->height(), 32);
    // This is half the height of 32, so the ends are fully round.
    EXPECT_DOUBLE_EQ(elsewhere->cornerRadius(), 16);
    expectColor(elsewhere->fillColor(), rgba(0xFFFFFF, 0.07), "fill elsewhere");
    EXPECT_EQ(elsewhere->edgeColor().alpha(), 0);

    EXPECT_TRUE(panel->shownValue().endsWith(QChar(0x2026)));
    // The start of the name is kept, so the cut is at its end and not in the middle.
    EXPECT_TRUE(panel->shownValue().startsWith(QStringLiteral("A ")));
    const QRectF bounds(panel->rect());
    EXPECT_TRUE(bounds.contains(panel->iconRect()));
    EXPECT_TRUE(bounds.contains(panel->chevronRect()));
    // The value has to stay between the icon and the chevron. Without these limits a long name
    // would run under one of them.
    EXPECT_LE(panel->valueRect().right(), panel->chevronRect().left());
    EXPECT_GE(panel->valueRect().left(), panel->iconRect().right());
    EXPECT_EQ(elsewhere->shownValue(), QStringLiteral("Built-in"));
}

// The second argument of look is how far hovering has progressed, from 0 to 1. A disabled dot
// ignores it: even at 1 it keeps its scale and has no shadow.
TEST_F(PanelStyleTest, RecordDotLooksAndItsRoundHitArea) {
    const auto disabled = RecordDot::look(false, 1);
    EXPECT_DOUBLE_EQ(disabled.ringOpacity, 0.25);
    EXPECT_FALSE(disabled.redCentre);
    EXPECT_EQ(disabled.shadowColor.alpha(), 0);
    EXPECT_DOUBLE_EQ(disabled.scale, 1);

    const auto rest = RecordDot::look(true, 0);
    const auto hovered = RecordDot::look(true, 1);
    EXPECT_DOUBLE_EQ(rest.ringOpacity, 0.9);
    EXPECT_TRUE(rest.redCentre);
    // A QColor stores its alpha in whole steps, so the opacity does not come back exactly and
    // needs a small tolerance.
    EXPECT_NEAR(rest.shadowColor.alphaF(), 0.35, 0.005);
    EXPECT_NEAR(hovered.shadowColor.alphaF(), 0.55, 0.005);
    EXPECT_DOUBLE_EQ(rest.shadowRadius, 6);
    EXPECT_DOUBLE_EQ(hovered.shadowRadius, 9);
    EXPECT_DOUBLE_EQ(rest.scale, 1);
    EXPECT_DOUBLE_EQ(hovered.scale, 1.06);

    RecordDot dot;
    int clicks = 0;
    QObject::connect(&dot, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    const QPoint centre = dot.rect().center();
    // A corner of the 38-point square, then just inside the circle.
    for (const QPoint at : {centre + QPoint(-17, -17), centre + QPoint(0, -18)}) {
        QMouseEvent press(QEvent::MouseButtonPress, at, dot.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          {});
        QMouseEvent release(QEvent::MouseButtonRelease, at, dot.mapToGlobal(at), Qt::LeftButton, {}, {});
        QApplication::sendEvent(&dot, &press);
        QApplication::sendEvent(&dot, &release);
    }
    EXPECT_EQ(clicks, 1);
}

TEST_F(PanelStyleTest, GlassTintAndItsEdgeInsideTheRadius) {
    expectColor(GlassPanel::tint(Appearance::dark), rgba(0x000000, 0.42), "dark tint");
    expectColor(GlassPanel::tint(Appearance::light), rgba(0xFFFFFF, 0.72), "light tint");

    // Drawn over nothing: the corner outside the radius stays clear, the edge is within the bounds.
    QImage image(60, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter must be gone before the pixels are read, since its end completes the drawing
        // on the image. The inner block sees to that.
        QPainter painter(&image);
        GlassPanel::paint(painter, QRectF(0, 0, 60, 40), 17, Appearance::dark);
    }
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_NEAR(image.pixelColor(30, 20).alphaF(), 0.42, 0.01);
    // The edge is drawn over the tint, so the top row is more opaque than the middle, which has
    // the tint alone.
    EXPECT_GT(image.pixelColor(30, 0).alpha(), image.pixelColor(30, 20).alpha());
}

}  // namespace
}  // namespace kiv::recorder
