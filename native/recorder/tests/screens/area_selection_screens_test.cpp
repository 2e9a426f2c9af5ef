// The area selector and the outline on a display of their own with two monitors side by side, read
// through the window system's own screen list: pictures of each monitor are saved in the build
// folder ("screenshots") and checked for the dim, the grips, the bar and the outline.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/panel/area_outline.hpp"
#include "kiv/recorder/panel/area_selector.hpp"
#include "kiv/testsupport/private_servers.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/test_support.hpp"

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using foundation::Rect;

constexpr int kLeftWidth = 1440;
constexpr int kRightWidth = 1280;
constexpr int kHeight = 900;
constexpr unsigned long kDesktopGray = 0x808080;

// Starts a virtual display 2720 × 900 split into two monitors (the left one primary) and the Qt
// application on it.
class TwoMonitorDisplay : public ::testing::Environment {
  public:
    void SetUp() override {
        auto started = testsupport::startPrivateXServer(
            std::to_string(kLeftWidth + kRightWidth) + "x" + std::to_string(kHeight) + "x24", {"-noreset"});
        if (!started.ok()) return;
        server_.emplace(std::move(started.value()));
        const std::string name = ":" + server_->address();
        if (!splitIntoMonitors(name)) return;
        setenv("DISPLAY", name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        app_.emplace(ui::TestApplication::Kind::windows, "recorder_screens_x11_tests");
        ready = QGuiApplication::screens().size() == 2;
    }
    void TearDown() override {
        ui::processEventsFor(50ms);
        app_.reset();
        server_.reset();
    }

    static inline bool ready = false;

  private:
    static bool splitIntoMonitors(const std::string& name) {
        Display* display = XOpenDisplay(name.c_str());
        if (!display) return false;
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        bool done = XRRQueryExtension(display, &eventBase, &errorBase) &&
                    XRRQueryVersion(display, &major, &minor) && (major > 1 || minor >= 5);
        const struct {
            const char* name;
            int x, width;
            bool primary;
        } monitors[] = {{"LEFT", 0, kLeftWidth, true}, {"RIGHT", kLeftWidth, kRightWidth, false}};
        // The left monitor takes over the server's one output, so that the output's own monitor
        // covering the whole screen goes.
        XRRScreenResources* resources =
            done ? XRRGetScreenResources(display, DefaultRootWindow(display)) : nullptr;
        done = resources && resources->noutput > 0;
        for (const auto& m : monitors) {
            if (!done) break;
            XRRMonitorInfo* info = XRRAllocateMonitor(display, m.primary ? 1 : 0);
            if (m.primary) info->outputs[0] = resources->outputs[0];
            info->name = XInternAtom(display, m.name, False);
            info->primary = m.primary;
            info->x = m.x;
            info->y = 0;
            info->width = m.width;
            info->height = kHeight;
            info->mwidth = m.width / 4;
            info->mheight = kHeight / 4;
            XRRSetMonitor(display, DefaultRootWindow(display), info);
            XRRFreeMonitors(info);
        }
        if (resources) XRRFreeScreenResources(resources);
        // A gray desktop, so that a window's black shows where it covers it.
        XSetWindowBackground(display, DefaultRootWindow(display), kDesktopGray);
        XClearWindow(display, DefaultRootWindow(display));
        XSync(display, False);
        XCloseDisplay(display);
        return done;
    }

    std::optional<testsupport::PrivateServer> server_;
    std::optional<ui::TestApplication> app_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TwoMonitorDisplay);

std::filesystem::path screenshots() {
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

QImage picture(QScreen* screen, const std::string& name) {
    const QImage taken = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    taken.save(QString::fromStdString((screenshots() / name).string()));
    return taken;
}

bool isWhite(const QColor& color) {
    return color.red() > 200 && color.green() > 200 && color.blue() > 200;
}

// How many pixels of `rect` are not black.
int litPixels(const QImage& image, const QRect& rect) {
    int lit = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (image.pixelColor(x, y).value() > 30) ++lit;
        }
    }
    return lit;
}

class AreaSelectionScreens : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TwoMonitorDisplay::ready) GTEST_SKIP() << "no virtual display with two monitors";
        screens_ = provider_.screens();
        ASSERT_EQ(screens_.size(), 2u);
        ASSERT_TRUE(screens_[0].displayID && screens_[1].displayID);
        ASSERT_EQ(screens_[1].frame, Rect::make(kLeftWidth, 0, kRightWidth, kHeight));
    }

    QScreen* qtScreen(int index) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->geometry().x() == (index == 0 ? 0 : kLeftWidth)) return screen;
        }
        return nullptr;
    }

    capture::X11ShareableContentProvider provider_;
    std::vector<capture::ScreenInfo> screens_;
};

TEST_F(AreaSelectionScreens, TheAreasScreenShowsCutOutGripsAndBarTheOtherOnlyTheDim) {
    AreaSelector selector(provider_);
    const uint32_t right = *screens_[1].displayID;
    selector.show({right, Rect::make(300, 200, 640, 360)}, true);
    ASSERT_EQ(selector.windows().size(), 2u);
    ui::processEventsFor(500ms);

    const QImage left = picture(qtScreen(0), "area_selection_left.png");
    const QImage shown = picture(qtScreen(1), "area_selection_right.png");
    // Without a compositor the translucent dim shows black over the gray desktop; white grips sit
    // on the corners and edges, the dashed outline along the area, the bar below it.
    EXPECT_EQ(litPixels(left, left.rect()), 0) << "the other screen shows only the dim";
    for (const QPoint grip : {QPoint(300, 200), QPoint(620, 200), QPoint(940, 560), QPoint(300, 380)}) {
        EXPECT_TRUE(isWhite(shown.pixelColor(grip))) << grip.x() << "," << grip.y();
    }
    EXPECT_GT(litPixels(shown, QRect(330, 199, 270, 2)), 100) << "the dashed outline";
    EXPECT_EQ(litPixels(shown, QRect(320, 220, 600, 320)), 0) << "the cut-out";
    const QRect bar = selector.windows()[1]->view()->bar()->geometry();
    EXPECT_EQ(bar.top(), 570);
    EXPECT_GT(litPixels(shown, bar), bar.width() * bar.height() / 2) << "the bar";
    EXPECT_EQ(litPixels(shown, QRect(0, 0, 280, 900)), 0);
    selector.hide();
}

TEST_F(AreaSelectionScreens, TheOutlineFramesTheAreaFromOutside) {
    AreaOutline outline(provider_);
    const uint32_t left = *screens_[0].displayID;
    outline.show(RecordingArea{left, Rect::make(200, 150, 640, 360)});
    ui::processEventsFor(500ms);
    const QImage shown = picture(qtScreen(0), "area_outline.png");
    ASSERT_NE(outline.window(), nullptr);
    EXPECT_EQ(outline.window()->geometry(), QRect(197, 147, 646, 366));
    // The white dashes run along the outer edge of the dark band; the area and the rest of the
    // desktop stay as they were.
    int white = 0;
    for (int x = 210; x < 810; ++x) white += isWhite(shown.pixelColor(x, 147)) ? 1 : 0;
    EXPECT_GE(white, 300);  // 6 points of every 10
    EXPECT_EQ(litPixels(shown, QRect(210, 149, 600, 1)), 0) << "the band";
    const QColor gray(kDesktopGray);
    for (const QPoint at : {QPoint(200, 150), QPoint(520, 330), QPoint(839, 509), QPoint(100, 700)}) {
        EXPECT_EQ(shown.pixelColor(at), gray) << at.x() << "," << at.y();
    }
    outline.show(std::nullopt);
}

}  // namespace
}  // namespace kiv::recorder
