// Floating panels, appearance, symbols, screens and their changes, under the offscreen platform.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>

#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/screens.hpp"
#include "kiv/ui/symbols.hpp"

namespace kiv::ui {
namespace {

using foundation::Point;
using foundation::Rect;

// A window of its own: the toolkit makes a tool window transient for its hidden group leader, and
// asks for levels with a state some window managers refuse to manage.
TEST(FloatingPanel, MakesAFramelessWindowOfItsOwnAndRecordsItsOptions) {
    struct Case {
        FloatingPanelOptions options;
        Qt::WindowFlags present;
        Qt::WindowFlags absent;
    };
    // The default options take focus and clicks and do not stay on top. The second case has an
    // empty absent mask, so it checks only the flags that must be set.
    const Case cases[] = {
        {{},
         Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint,
         Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput | Qt::WindowStaysOnTopHint},
        {{.level = kCountInLevel, .takesFocus = false, .clickThrough = true, .excludedFromCapture = true},
         Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput,
         {}},
        {{.level = kAreaSelectionLevel, .takesFocus = false},
         Qt::WindowDoesNotAcceptFocus,
         Qt::WindowTransparentForInput},
    };
    for (const Case& c : cases) {
        QWidget window;
        EXPECT_FALSE(isFloatingPanel(window));
        makeFloatingPanel(window, c.options);
        EXPECT_TRUE(isFloatingPanel(window));
        EXPECT_EQ(window.windowFlags() & c.present, c.present) << c.options.level;
        EXPECT_EQ(window.windowFlags() & c.absent, Qt::WindowFlags{}) << c.options.level;
        // Compares the whole window type. Qt::Tool contains the Qt::Window bit, so the mask test
        // above would accept a tool window as well.
        EXPECT_EQ(window.windowType(), Qt::Window) << c.options.level;
        EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
        // A panel that does not take focus must also not be activated when it is shown, so the
        // attribute is the opposite of the option.
        EXPECT_EQ(window.testAttribute(Qt::WA_ShowWithoutActivating), !c.options.takesFocus);
        EXPECT_EQ(floatingPanelOptions(window), c.options);
    }
}

TEST(FloatingPanel, ASecondCallWithTheSameOptionsKeepsAShownPanelShown) {
    QWidget window;
    makeFloatingPanel(window, {});
    window.show();
    // Equal options must not touch the window flags, because setting flags hides a shown window.
    makeFloatingPanel(window, {});
    EXPECT_TRUE(window.isVisible());
    // Changed flags make Qt hide the window: it comes back.
    makeFloatingPanel(window, {.takesFocus = false});
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(floatingPanelOptions(window).takesFocus);
}

class AppearanceTest : public ::testing::Test {
  protected:
    // The reader is shared by the process, and the tests install lambdas that may refer to their
    // locals. An empty one removes it before those references can be used again.
    void TearDown() override { setColorSchemeReader({}); }
};

TEST_F(AppearanceTest, FollowsTheForcedValueThenThePortalThenLight) {
    struct Case {
        const char* forced;  // nullptr: none
        std::optional<uint32_t> portal;
        Appearance expected;
    };
    // Without a forced value only 1 gives dark; 0, 2, an unknown 7 and no answer all give light. A
    // forced name wins over the portal, even an unknown one: "high-contrast" gives light although
    // the portal says 1.
    const Case cases[] = {
        {nullptr, std::nullopt, Appearance::light},  // no portal
        {nullptr, 0u, Appearance::light},            // no preference
        {nullptr, 1u, Appearance::dark},
        {nullptr, 2u, Appearance::light},
        {nullptr, 7u, Appearance::light},
        {"dark", 2u, Appearance::dark},
        {"light", 1u, Appearance::light},
        {"high-contrast", 1u, Appearance::light},  // neither: light
    };
    for (const Case& c : cases) {
        setColorSchemeReader([&c] { return c.portal; });
        QWidget window;
        // The appearance is asked of the child while the force is set on its parent, so the lookup
        // has to climb the widget tree.
        QWidget child(&window);
        if (c.forced) setForcedAppearance(window, c.forced);
        // In the failure message 99 marks a portal that gave no value.
        EXPECT_EQ(appearanceOf(child), c.expected)
            << (c.forced ? c.forced : "-") << " " << c.portal.value_or(99);
    }
}

TEST_F(AppearanceTest, TheNearestForceCountsAndAnEmptyNameLiftsIt) {
    // The system says dark throughout, so a light result can only come from a forced value.
    setColorSchemeReader([] { return std::optional<uint32_t>(1); });
    QWidget window;
    QWidget sheet(&window);
    QWidget field(&sheet);
    setForcedAppearance(window, "light");
    setForcedAppearance(sheet, "dark");
    // The field has no force of its own. Going up, the sheet's "dark" is met before the window's
    // "light".
    EXPECT_EQ(appearanceOf(field), Appearance::dark);
    EXPECT_EQ(appearanceOf(window), Appearance::light);
    // Lifting the force leaves no value at all, not an empty name, and the window follows the
    // system again: dark.
    setForcedAppearance(window, "");
    EXPECT_EQ(forcedAppearance(window), std::nullopt);
    EXPECT_EQ(appearanceOf(window), Appearance::dark);
}

TEST(Symbols, EveryNameTheRecorderUsesIsDrawnInItsTint) {
    const char* const used[] = {"xmark",
                                "rectangle.on.rectangle",
                                "display",
                                "camera",
                                "video",
                                "video.slash",
                                "mic",
                                "mic.slash",
                                "mic.slash.fill",
                                "waveform.badge.exclamationmark",
                                "rectangle.dashed",
                                "chevron.down",
                                "slider.horizontal.3",
                                "pause.fill",
                                "play.fill",
                                "arrow.counterclockwise"};
    // Together with the check of each name below, equal counts mean that no symbol exists beyond
    // this list. A new symbol has to be added here too.
    EXPECT_EQ(symbolNames().size(), std::size(used));
    const QColor tint(0x7A, 0x6C, 0xFF);
    for (const char* name : used) {
        ASSERT_TRUE(hasSymbol(name)) << name;
        EXPECT_FALSE(symbolIcon(name, tint).isNull()) << name;
        // 24 by 24 at a pixel ratio of 2 gives 48 by 48 real pixels. The format keeps colour apart
        // from alpha, so a pixel can be compared with the tint directly.
        const QImage image =
            symbolPixmap(name, QSize(24, 24), tint, 2).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image.size(), QSize(48, 48)) << name;
        int covered = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Soft edges are skipped, since rounding at low alpha can shift their colour.
                if (pixel.alpha() < 250) continue;
                ++covered;
                EXPECT_EQ(pixel.rgb(), tint.rgb()) << name << " at " << x << "," << y;
            }
        }
        // Without this a blank image would pass, as no pixel would have been compared.
        EXPECT_GT(covered, 20) << name;
    }
    EXPECT_FALSE(hasSymbol("gear"));
    EXPECT_TRUE(symbolPixmap("gear", QSize(16, 16), tint).isNull());
    EXPECT_TRUE(symbolIcon("gear", tint).isNull());
}

TEST(GlobalCoordinates, MirrorsAboutTheFirstScreensBottomEdge) {
    // A 1440 × 900 first screen and a second one above it to the right.
    const std::vector<capture::ScreenInfo> screens = {
        {1, "first", Rect::make(0, 0, 1440, 900), 2, Rect::make(0, 25, 1440, 875)},
        {2, "second", Rect::make(1440, -300, 1920, 1080), 1, Rect::make(1440, -300, 1920, 1080)},
    };
    // The first screen in the list sets the mirror line, here its bottom edge at y = 900. A
    // point's y becomes 900 - y.
    const GlobalCoordinates coordinates = GlobalCoordinates::of(screens);
    EXPECT_EQ(coordinates.fromQt(Point{0, 900}), (Point{0, 0}));
    EXPECT_EQ(coordinates.fromQt(Point{100, 0}), (Point{100, 900}));
    // A rectangle is placed by its other edge after mirroring: 900 - (32 + 68) = 800. Its size and
    // x stay the same.
    EXPECT_EQ(coordinates.fromQt(Rect::make(100, 32, 418, 68)), Rect::make(100, 800, 418, 68));
    // The second screen starts above the first, at y = -300, which gives 900 - (-300 + 1080) =
    // 120.
    EXPECT_EQ(coordinates.fromQt(screens[1].frame), Rect::make(1440, 120, 1920, 1080));
    // Converting there and back must return the same rectangle, also with a negative x and a
    // fractional y.
    for (const Rect& rect : {Rect::make(74, 736, 470, 132), Rect::make(-20.5, 1000.25, 10, 3)}) {
        EXPECT_EQ(coordinates.fromQt(coordinates.toQt(rect)), rect);
    }
    // A first screen away from the origin.
    const GlobalCoordinates shifted(Rect::make(-1920, 100, 1920, 1080));
    // The origin is the first screen's bottom left corner: x = -1920 and y = 100 + 1080 = 1180.
    EXPECT_EQ(shifted.fromQt(Point{-1920, 1180}), (Point{0, 0}));
    EXPECT_EQ(shifted.toQt(Point{0, 0}), (Point{-1920, 1180}));
}

TEST(ScreenChanges, TellTheMainThreadOncePerTurnAndNeverAfterTheyAreGone) {
    // Declared before the ScreenChanges that refers to it, so it is destroyed after it.
    capture::FakeShareableContentProvider provider;
    int calls = 0;
    auto changes = std::make_unique<ScreenChanges>(provider, [&calls] { ++calls; });
    const capture::ScreenInfo screen{7, "DP-1", Rect::make(0, 0, 800, 600), 1, Rect::make(0, 0, 800, 570)};
    provider.setScreens({screen});
    // A second change before the loop turns: both are to be told in one call, and the provider
    // already holds the later list of two screens.
    provider.setScreens({screen, screen});
    EXPECT_EQ(calls, 0);  // not before the main loop turns
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(provider.screens().size(), 2u);

    // A change from the provider's own thread.
    std::thread([&provider, &screen] { provider.setScreens({screen}); }).join();
    // The thread has been joined, but its change is told only when the main loop turns, so the
    // callback can use a plain int.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 2);

    // Leaves a notice pending when the object is destroyed; it must be dropped. The change made
    // after that must not be told either, so the count stays at 2.
    provider.setScreens({});
    changes.reset();
    QCoreApplication::processEvents();
    provider.setScreens({screen});
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kiv::ui
