// The panels' styles and components on the display: a demo window in both appearances, and a
// floating panel that the pointer drags by its background while its button keeps its clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/recorder/panel/window_drag_modifier.hpp"
#include "kiv/testsupport/qt_application.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/screens.hpp"
#include "kiv/ui/symbols.hpp"
#include "kiv/ui/test_support.hpp"

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xlib.h>

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;

// The module's tests run on Qt's offscreen platform; these are for the display, before the
// application is made.
[[maybe_unused]] const bool kOnTheDisplay = qputenv("QT_QPA_PLATFORM", "xcb");

// GoogleTest takes ownership of the environment and deletes it. Variables at namespace scope in
// one source file are initialised in the order they are written, so the platform is already set
// when this one is registered; keep the two in this order.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::QtApplicationEnvironment(ui::TestApplication::Kind::windows, "recorder_x11_tests"));

// One column of the demo: the card with buttons in every state, the glass with the components.
QWidget* demoColumn(const char* appearance) {
    // Has no parent yet: the caller's layout adopts the column when it is added to the window.
    auto* column = new QWidget;
    // Set before the children are made, because the icon inks below are resolved against the
    // column while it is being built.
    ui::setForcedAppearance(*column, appearance);
    auto* layout = new QVBoxLayout(column);

    auto* card = new RecorderPanelSurface;
    card->setObjectName(QStringLiteral("card"));
    auto* buttons = new QGridLayout(card);
    buttons->setContentsMargins(12, 12, 12, 12);
    // Each text also becomes the button's object name, by which the test finds "Record", "Plain"
    // and "Pressed"; changing a text here breaks those lookups. The first style flag gives the
    // prominent look, the second the selected one.
    const struct {
        const char* text;
        RecorderPanelButtonStyle style;
        bool enabled, down;
    } states[] = {
        {"Plain", {}, true, false},
        {"Pressed", {}, true, true},
        {"Selected", {false, true}, true, false},
        {"Record", {true, false}, true, false},
        {"Disabled", {}, false, false},
        {"Off", {true, false}, false, false},
        {"A label far too long for its button", {}, true, false},
    };
    int row = 0;
    for (const auto& state : states) {
        auto* button = new RecorderPanelButton(QString::fromLatin1(state.text), state.style);
        button->setObjectName(QString::fromLatin1(state.text));
        button->setEnabled(state.enabled);
        // Draws the pressed look without a pointer holding the button.
        button->setDown(state.down);
        // Keeps the buttons narrow enough that the last label cannot fit.
        button->setMaximumWidth(140);
        // Fills two columns from left to right: the seventh state, index 6, lands in row 3, column
        // 0.
        buttons->addWidget(button, row / 2, row % 2);
        ++row;
    }
    layout->addWidget(card);

    auto* glass = new GlassPanel(23);
    glass->setObjectName(QStringLiteral("glass"));
    auto* components = new QHBoxLayout(glass);
    components->setContentsMargins(14, 10, 14, 10);
    auto* close = new HoverFillButton(HoverFill::circle(0.08));
    close->setIcon(ui::symbolIcon("xmark", RecorderPanelPalette::ink.resolved(*column)));
    close->setIconSize(QSize(12, 12));
    components->addWidget(close);
    auto* tile = new HoverFillButton(ModeTileStyle::fill());
    ModeTileStyle::apply(*tile);
    tile->setIcon(ui::symbolIcon("display", RecorderPanelPalette::ink.resolved(*column)));
    tile->setIconSize(QSize(20, 20));
    components->addWidget(tile);
    components->addWidget(new PanelDivider);
    components->addWidget(new SettingLabel("mic", QStringLiteral("A microphone with a long name"), true));
    components->addWidget(new RecordDot);
    // A second, disabled dot stands beside the enabled one, so that both looks are in the picture.
    auto* off = new RecordDot;
    off->setEnabled(false);
    components->addWidget(off);
    layout->addWidget(glass);
    layout->addWidget(new SettingLabel("camera", QStringLiteral("FaceTime camera"), false));
    return column;
}

// Uses the widget's global position directly as a position in the picture, which holds while the
// picture starts at the screen's origin and has one pixel for each of Qt's units.
QColor pixelAt(const QImage& screen, const QWidget& widget, QPoint at) {
    return screen.pixelColor(widget.mapToGlobal(at));
}

TEST(PanelX11, DemoWindowDrawsBothAppearances) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Panel demo"));
    QPalette gray = window.palette();
    // A known, even background, so that the colour of the translucent glass over it can be worked
    // out.
    gray.setColor(QPalette::Window, QColor(0x808080));
    window.setPalette(gray);
    window.setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(&window);
    QWidget* dark = demoColumn("dark");
    QWidget* light = demoColumn("light");
    layout->addWidget(dark);
    layout->addWidget(light);
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(
        ui::processEventsUntil([&] { return window.isVisible() && window.windowHandle()->isExposed(); }));
    ui::processEventsFor(300ms);

    // Kept for a look with KIV_KEEP_TEST_FILES.
    testsupport::TempDir folder;
    const auto picture = folder.path() / "panel-demo.png";
    ASSERT_TRUE(ui::saveScreenPicture(picture));
    const QImage screen =
        QImage(QString::fromStdString(picture.string())).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(screen.isNull());

    struct Expectation {
        const char* what;
        QWidget* column;
        const char* name;
        QColor expected;
    };
    // The gray is 128 on each channel. Black at 42 % leaves 128 × 0.58, about 74; white at 72 %
    // gives 128 × 0.28 + 255 × 0.72, about 219, which is within the tolerance of 220.
    const Expectation expectations[] = {
        {"dark card", dark, "card", QColor(0x15161B)},
        {"light card", light, "card", QColor(0xFFFFFF)},
        // Glass tint over the gray window: black at 42 % and white at 72 %.
        {"dark glass", dark, "glass", QColor(74, 74, 74)},
        {"light glass", light, "glass", QColor(220, 220, 220)},
    };
    for (const auto& e : expectations) {
        auto* widget = e.column->findChild<QWidget*>(QLatin1String(e.name));
        ASSERT_NE(widget, nullptr) << e.what;
        // Four pixels below the top edge is inside the layout margins of 12 for the card and 10
        // for the glass, so no child is drawn there and the surface itself is read.
        const QColor drawn = pixelAt(screen, *widget, QPoint(widget->width() / 2, 4));
        EXPECT_NEAR(drawn.red(), e.expected.red(), 6) << e.what;
        EXPECT_NEAR(drawn.green(), e.expected.green(), 6) << e.what;
        EXPECT_NEAR(drawn.blue(), e.expected.blue(), 6) << e.what;
    }
    // The prominent button is filled with the action colour, the pressed one darker than the plain.
    auto* record = light->findChild<QWidget*>(QStringLiteral("Record"));
    // Three pixels in from the left edge at half height reads the button's fill beside its label,
    // not the text.
    const QColor action = pixelAt(screen, *record, QPoint(3, record->height() / 2));
    EXPECT_NEAR(action.red(), 0x63, 6);
    EXPECT_NEAR(action.blue(), 0xF5, 6);
    auto* plain = light->findChild<QWidget*>(QStringLiteral("Plain"));
    auto* pressed = light->findChild<QWidget*>(QStringLiteral("Pressed"));
    // The pressed button must be darker by more than 10 in red, so a slight difference in drawing
    // does not count as a pressed look.
    EXPECT_LT(pixelAt(screen, *pressed, QPoint(3, pressed->height() / 2)).red(),
              pixelAt(screen, *plain, QPoint(3, plain->height() / 2)).red() - 10);
}

// Drives the real pointer of the display.
void pointer(const std::string& actions) {
    // std::system returns only when xdotool has exited, so this thread handles no Qt events during
    // the gesture; they are dealt with when the caller next processes events. A failure here ends
    // only this function, not the test that called it.
    ASSERT_EQ(std::system(("xdotool " + actions).c_str()), 0) << actions;
}

TEST(PanelX11, DraggingTheBackgroundMovesThePanelAndItsButtonKeepsItsClicks) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Drag panel"));
    ui::setForcedAppearance(window, "dark");
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* card = new RecorderPanelSurface;
    layout->addWidget(card);
    auto* inside = new QHBoxLayout(card);
    // The wide left margin leaves bare card to the left of the button; the drag below starts
    // there, 30 pixels in.
    inside->setContentsMargins(80, 20, 20, 20);
    auto* button = new RecorderPanelButton(QStringLiteral("Start"));
    inside->addWidget(button);
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    auto* configurator = new PanelConfiguratorView(&window);
    window.setGeometry(200, 150, 240, 80);
    // The test never calls show() itself; it waits below for the window to become visible after
    // being configured.
    configurator->configure({{240, 80}, false, false});
    WindowDragModifier::apply(*card);
    ASSERT_TRUE(
        ui::processEventsUntil([&] { return window.isVisible() && window.windowHandle()->isExposed(); }));
    ui::processEventsFor(200ms);
    // Read only after the window has settled, since both later position checks are measured from
    // it.
    const QPoint start = window.pos();

    const QPoint background = window.mapToGlobal(QPoint(30, 40));
    // The two relative moves add up to (40 + 80, 30 + 50) = (120, 80), the distance the panel must
    // have travelled. A panel starting at (200, 150) ends at (320, 230).
    pointer("mousemove " + std::to_string(background.x()) + " " + std::to_string(background.y()) +
            " mousedown 1 mousemove_relative 40 30 mousemove_relative 80 50 mouseup 1");
    ASSERT_TRUE(ui::processEventsUntil([&] { return window.pos() == start + QPoint(120, 80); }, 3s))
        << "at " << window.pos().x() << "," << window.pos().y();

    ui::processEventsFor(100ms);
    // Mapped after the drag, so that the click lands where the button is now.
    const QPoint onButton = button->mapToGlobal(button->rect().center());
    pointer("mousemove " + std::to_string(onButton.x()) + " " + std::to_string(onButton.y()) + " click 1");
    ASSERT_TRUE(ui::processEventsUntil([&] { return clicks == 1; }, 3s));
    // A click on the button must not move the panel as a press on the background does.
    EXPECT_EQ(window.pos(), start + QPoint(120, 80));
}

// The windows among `windows` that the display shows, bottom to top.
std::vector<const QWidget*> stacked(const std::vector<const QWidget*>& windows) {
    // Each call opens a connection of its own and closes it again. The result is also empty when
    // the display cannot be opened, so callers wait for the expected number of windows.
    std::vector<const QWidget*> order;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return order;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // XQueryTree lists the root's direct children from bottom to top, and the result keeps that
    // order. A window that a window manager has put inside a frame is not a direct child and would
    // not be found.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            for (const QWidget* window : windows) {
                if (static_cast<Window>(window->winId()) != children[i]) continue;
                XWindowAttributes attributes{};
                // A window that exists but is not mapped is left out, so the size of the result
                // tells how many of the windows are shown.
                if (XGetWindowAttributes(display, children[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    order.push_back(window);
            }
        }
        // Xlib allocated the list, so it is released with XFree and not with delete.
        XFree(children);
    }
    XCloseDisplay(display);
    return order;
}

// The names of the window's states (_NET_WM_STATE).
std::vector<std::string> windowStates(const QWidget& window) {
    // Stays empty both when the window has no states and when the display cannot be opened.
    std::vector<std::string> names;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return names;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 items of 32 bits, which is up to 64 states. A property that is not set
    // still returns Success but with null data, hence the second condition.
    if (XGetWindowProperty(display, static_cast<Window>(window.winId()),
                           XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        // Xlib hands out 32-bit properties as an array of unsigned long, which takes 8 bytes each
        // on 64-bit Linux; stepping through them as 32-bit integers would read wrong atoms.
        for (unsigned long i = 0; i < count && format == 32; ++i) {
            char* name = XGetAtomName(display, reinterpret_cast<const unsigned long*>(data)[i]);
            // Copies the name into the string before Xlib's buffer is freed.
            names.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    XCloseDisplay(display);
    return names;
}

// A plain coloured panel of one level.
class LevelPanel : public QWidget {
  public:
    LevelPanel(const char* title, int level, QColor color, QRect geometry, bool ignoresWindowCycling = false)
        : color_(color) {
        setWindowTitle(QString::fromLatin1(title));
        // Made a floating panel in the constructor, before anything shows it, so its level is set
        // by the time it is first mapped.
        ui::makeFloatingPanel(
            *this, {.level = level, .takesFocus = false, .ignoresWindowCycling = ignoresWindowCycling});
        setGeometry(geometry);
    }

  protected:
    // Fills the whole panel with one colour, so that a single pixel of the picture tells which
    // panel is on top there.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_); }

  private:
    QColor color_;
};

TEST(PanelX11, PanelsStackByTheirLevelsWhicheverWasShownOrRaisedLast) {
    LevelPanel panel("Control", ui::kFloatingWindowLevel, Qt::blue, {300, 300, 200, 80});
    LevelPanel selector("Selector", ui::kAreaSelectionLevel, Qt::green, {100, 100, 800, 600});
    LevelPanel countIn("Count-in", ui::kCountInLevel, Qt::red, {350, 310, 60, 60}, true);
    // The order in this list does not matter: stacked() uses it only to recognise windows and
    // takes the order from the display.
    const std::vector<const QWidget*> all{&panel, &selector, &countIn};
    const std::vector<const QWidget*> byLevel{&selector, &panel, &countIn};

    // Shown from the highest level down, each new window would land on top.
    countIn.show();
    panel.show();
    selector.show();
    // Waits for all three to be shown first, so that a failure of the order check below is about
    // the order and not about a missing window.
    ASSERT_TRUE(ui::processEventsUntil([&] { return stacked(all).size() == 3; }, 5s));
    EXPECT_TRUE(ui::processEventsUntil([&] { return stacked(all) == byLevel; }, 3s)) << "after showing";
    // Above ordinary windows, and out of the taskbar, the pager and window cycling where asked.
    const auto has = [](const std::vector<std::string>& states, const char* state) {
        return std::find(states.begin(), states.end(), state) != states.end();
    };
    for (const char* state :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_TRUE(has(windowStates(countIn), state)) << state;
    EXPECT_TRUE(has(windowStates(panel), "_NET_WM_STATE_ABOVE"));
    // Only the count-in was made with ignoresWindowCycling, so the control panel has to stay in
    // the taskbar.
    EXPECT_FALSE(has(windowStates(panel), "_NET_WM_STATE_SKIP_TASKBAR"));

    // Raising a lower level brings it up only to its level.
    selector.raise();
    // If raising took no account of levels, these two calls would leave count-in, selector, panel
    // from bottom to top. The expected order puts the selector lowest and the count-in on top.
    panel.raise();
    EXPECT_TRUE(ui::processEventsUntil([&] { return stacked(all) == byLevel; }, 3s)) << "after raising";

    // What the display shows: the count-in over the panel over the selector.
    ui::processEventsFor(200ms);
    testsupport::TempDir folder;
    const auto picture = folder.path() / "levels.png";
    ASSERT_TRUE(ui::saveScreenPicture(picture));
    const QImage screen =
        QImage(QString::fromStdString(picture.string())).convertToFormat(QImage::Format_RGB32);
    // The point (380, 340) lies inside all three windows. (450, 350) is right of the count-in,
    // whose last column is 409, but still inside the panel, and (150, 150) is inside the selector
    // alone.
    EXPECT_EQ(screen.pixelColor(380, 340), QColor(Qt::red));
    EXPECT_EQ(screen.pixelColor(450, 350), QColor(Qt::blue));
    EXPECT_EQ(screen.pixelColor(150, 150), QColor(Qt::green));

    // Panels of one level keep the order the display gives them.
    LevelPanel second("Second control", ui::kFloatingWindowLevel, Qt::yellow, {320, 320, 100, 40});
    second.show();
    // Found by its window like the others; four matches mean that the new panel is shown too.
    const std::vector<const QWidget*> withSecond{&panel, &selector, &countIn, &second};
    ASSERT_TRUE(ui::processEventsUntil([&] { return stacked(withSecond).size() == 4; }, 5s));
    EXPECT_TRUE(ui::processEventsUntil(
        [&] {
            // Shown last, the second panel goes above the first one of the same level, but still
            // below the count-in.
            return stacked(withSecond) == std::vector<const QWidget*>{&selector, &panel, &second, &countIn};
        },
        3s));
    panel.raise();
    EXPECT_TRUE(ui::processEventsUntil(
        [&] {
            // Raising the first panel swaps the two of the same level and leaves the selector and
            // the count-in where they were.
            return stacked(withSecond) == std::vector<const QWidget*>{&selector, &second, &panel, &countIn};
        },
        3s));
}

TEST(PanelX11, QtsScreensAreTheCaptureProvidersScreens) {
    capture::X11ShareableContentProvider provider;
    const auto screens = provider.screens();
    ASSERT_FALSE(screens.empty());
    QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    // Finds the provider's entry for Qt's primary screen; without a match there is no frame to
    // compare.
    const auto info = ui::screenInfo(*primary, screens);
    ASSERT_TRUE(info.has_value());
    // The provider's first screen has to be Qt's primary one, not merely some screen in the list.
    EXPECT_EQ(ui::displayID(*primary, screens), screens.front().displayID);
    const QRect geometry = primary->geometry();
    EXPECT_EQ(info->frame,
              foundation::Rect::make(geometry.x(), geometry.y(), geometry.width(), geometry.height()));
    // The panels' coordinates put the first screen's bottom-left corner at the origin.
    const auto coordinates = ui::qtScreenCoordinates();
    // Qt counts y downwards from the top, so the bottom-left corner of a screen 1080 high is (0,
    // 1080) in Qt and has to become (0, 0) here.
    EXPECT_EQ(coordinates.fromQt(foundation::Point{0, static_cast<double>(geometry.height())}),
              (foundation::Point{0, 0}));
}

}  // namespace
}  // namespace kiv::recorder
