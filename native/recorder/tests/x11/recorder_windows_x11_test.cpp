// KIVRecorder's windows on the desktops users run it on, each on a display of the test's own: the
// control panel with the microphone hint over the area selector, over the desk and an ordinary
// window of another process, read as a pager reads them (what is shown, in which order, with what
// a window manager is told) and from the screen's pixels (the desktop beneath, dimmed by the
// selector, shows at the panel's rounded corners).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/hosted_recorder.hpp"
#include "desktop_windows.hpp"
#include "kiv/recorder/panel/area_selection_view.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "pattern_window.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::RecorderFolders;
using testing::TestDisplay;
using testing_support::describe;
using testing_support::DesktopWindows;
using testing_support::kSolidColour;
using testing_support::nearColour;
using testing_support::PatternWindow;
using testing_support::Rgb;
using testing_support::ShownWindow;

Rgb dimmed(const Rgb& colour) {
    const double kept = 1 - AreaSelectionView::kDimOpacity;
    return {int(colour.r * kept + 0.5), int(colour.g * kept + 0.5), int(colour.b * kept + 0.5)};
}

// The recorder's windows and the others, as the desktop stacks them now.
struct Scene {
    std::vector<ShownWindow> stacked;
    pid_t recorder = 0;

    // Bottom to top; -1 for a window not shown.
    int place(const std::optional<ShownWindow>& window) const {
        if (!window) return -1;
        for (size_t i = 0; i < stacked.size(); ++i)
            if (stacked[i].id == window->id) return int(i);
        return -1;
    }
    std::optional<ShownWindow> titled(const std::string& title) const {
        for (const auto& window : stacked)
            if (window.process == recorder && window.title == title) return window;
        return std::nullopt;
    }
    std::optional<ShownWindow> theirs(const std::string& title) const {
        for (const auto& window : stacked)
            if (window.process != recorder && window.title == title) return window;
        return std::nullopt;
    }
    // The recorder's window that covers the whole screen.
    std::optional<ShownWindow> selector() const {
        for (const auto& window : stacked)
            if (window.process == recorder && window.width >= TestDisplay::kWidth &&
                window.height >= TestDisplay::kHeight)
                return window;
        return std::nullopt;
    }
};

class RecorderWindowsX11 : public testing_support::DesktopTest {};

TEST_P(RecorderWindowsX11, ThePanelAndItsHintStayOverTheAreaSelectorWithTheDesktopAtTheirCorners) {
    TestDisplay& display = *display_;
    std::optional<PatternWindow> ordinary;
    {
        testsupport::ScopedEnvironment onDisplay("DISPLAY", display.name());
        ordinary.emplace(1500, 780, 380, 260, "halves", "Ordinary");
    }
    ASSERT_FALSE(display.findWindow("Ordinary").empty());
    RecorderFolders folders;
    const auto area = foundation::Rect::make(300, 200, 800, 500);
    ASSERT_TRUE(testing::storeArea(display, folders, area));

    // A silent microphone brings the hint up under the panel after a few seconds.
    HostedRecorder recorder(display, folders, {{"KIV_TEST_MICROPHONE", "silent"}});
    const auto ready = recorder.nextEvent(30s);
    ASSERT_TRUE(ready && (*ready)["type"] == "ready");

    DesktopWindows desktop(display.name());
    ASSERT_TRUE(desktop.ok());
    const auto scene = [&] { return Scene{desktop.stacked(), recorder.process().child().pid()}; };
    const auto allShown = [&](const Scene& now) {
        return now.titled("Screen Recorder") && now.titled("Microphone Hint") && now.selector();
    };
    Scene now = scene();
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !allShown(now) && std::chrono::steady_clock::now() < end; now = scene())
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(allShown(now)) << "the panel, the hint or the area selector is not shown";

    // What a window manager is told: every window has a class, is transient for a shown window or
    // none, and the leader of their group has a class too; none gets a frame.
    for (const auto& window : now.stacked) {
        if (window.process != now.recorder) continue;
        const auto hints = desktop.hints(window.id);
        EXPECT_TRUE(hints.className.has_value()) << window.title;
        if (hints.transientFor) {
            EXPECT_TRUE(desktop.viewable(*hints.transientFor)) << window.title;
        }
        if (hints.clientLeader) {
            EXPECT_TRUE(desktop.hints(*hints.clientLeader).className) << window.title;
        }
        for (const long extent : hints.frameExtents) EXPECT_EQ(extent, 0) << window.title;
    }

    // The selector over ordinary windows, the panel and its hint over the selector: as the windows
    // come up, once another window is brought forward, and once the selector is clicked.
    const auto expectOrder = [&](const char* when) {
        // The window manager restacks a moment after a change, and the recorder follows it; on a
        // busy machine both take a while.
        std::this_thread::sleep_for(1500ms);
        const auto ordered = [](const Scene& seen) {
            const int selectorAt = seen.place(seen.selector());
            return selectorAt >= 0 && seen.place(seen.theirs("Ordinary")) < selectorAt &&
                   selectorAt < seen.place(seen.titled("Screen Recorder")) &&
                   selectorAt < seen.place(seen.titled("Microphone Hint"));
        };
        Scene seen = scene();
        for (auto end = std::chrono::steady_clock::now() + 10s;
             !ordered(seen) && std::chrono::steady_clock::now() < end; seen = scene())
            std::this_thread::sleep_for(100ms);
        const int selectorAt = seen.place(seen.selector());
        EXPECT_GE(selectorAt, 0) << when;
        EXPECT_LT(seen.place(seen.theirs("Ordinary")), selectorAt) << when;
        EXPECT_LT(selectorAt, seen.place(seen.titled("Screen Recorder"))) << when;
        EXPECT_LT(selectorAt, seen.place(seen.titled("Microphone Hint"))) << when;
        if (const auto hint = seen.titled("Microphone Hint")) {
            EXPECT_NE(desktop.activeWindow(), hint->id) << when;
        }
    };
    expectOrder("as they came up");
    // Without a window manager nothing keeps any window above another program's.
    if (GetParam() != testsupport::WindowManager::none) {
        display.xdotool({"windowactivate", display.findWindow("Ordinary")});
        expectOrder("with the ordinary window brought forward");
    }
    display.xdotool({"mousemove", "100", "700", "click", "1"});
    expectOrder("with the selector clicked");

    // Pixels: the desk dimmed by the selector shows at the corners of the panel and the hint (the
    // panel's glass inside differs), and undimmed inside the area.
    now = scene();
    const auto panel = now.titled("Screen Recorder");
    const auto hint = now.titled("Microphone Hint");
    ASSERT_TRUE(panel && hint);
    const Rgb beneath = dimmed(kSolidColour);
    EXPECT_EQ(desktop.cornersNotShowing(*panel, beneath), "")
        << "the panel's corners, not " << describe(beneath);
    // The hint's window reaches under the panel at its top: its bottom corners show what is beneath.
    for (const int x : {hint->x, hint->x + 2, hint->x + hint->width - 1, hint->x + hint->width - 3}) {
        const int y = hint->y + hint->height - (x == hint->x || x == hint->x + hint->width - 1 ? 1 : 3);
        const auto seen = desktop.pixel(x, y);
        EXPECT_TRUE(nearColour(seen, beneath))
            << "the hint's corner at " << x << "," << y << ": " << describe(seen);
    }
    // Between the panel and the card at rest, where the card slid in from.
    const int aboveCard = hint->y + int(SilentMicHintView::kMargin) - 2;
    ASSERT_GE(aboveCard, panel->y + panel->height);
    EXPECT_TRUE(nearColour(desktop.pixel(hint->x + hint->width / 2, aboveCard), beneath))
        << "above the hint's card: " << describe(desktop.pixel(hint->x + hint->width / 2, aboveCard));
    EXPECT_FALSE(nearColour(desktop.pixel(panel->x + panel->width / 2, panel->y + 4), beneath))
        << "the panel's glass does not show";
    EXPECT_TRUE(nearColour(desktop.pixel(100, 700), beneath)) << "the selector outside the area";
    EXPECT_TRUE(
        nearColour(desktop.pixel(int(area.minX() + area.width() / 2), int(area.minY() + area.height() / 2)),
                   kSolidColour))
        << "inside the area";

    recorder.command("cancel");
    recorder.expectQuietExit();
}

// A window manager may follow the recorder's requests that put the panel back over the selector and
// raise the selector once more before the recorder looks at the order again (a click raises on the
// press and again as the focus moves, and a busy recorder looks late): the panel still ends over it.
// The recorder and the window manager are stopped and resumed so that the steps land in that order.
class RecorderRestackX11 : public testing_support::DesktopTest {};

TEST_P(RecorderRestackX11, ThePanelGoesBackOverTheSelectorRaisedAgainBeforeTheRecorderLooked) {
    TestDisplay& display = *display_;
    RecorderFolders folders;
    ASSERT_TRUE(testing::storeArea(display, folders, foundation::Rect::make(300, 200, 800, 500)));
    HostedRecorder recorder(display, folders, {{"KIV_TEST_MICROPHONE", "tone"}});
    const auto ready = recorder.nextEvent(30s);
    ASSERT_TRUE(ready && (*ready)["type"] == "ready");
    const pid_t recorderProcess = recorder.process().child().pid();
    // Whatever fails, neither is left stopped.
    struct Resumed {
        TestDisplay& display;
        pid_t recorder;
        ~Resumed() {
            display.signalWindowManager(SIGCONT);
            ::kill(recorder, SIGCONT);
        }
    } resumed{display, recorderProcess};

    DesktopWindows desktop(display.name());
    testing_support::RestackRequests requests(display.name());
    ASSERT_TRUE(desktop.ok() && requests.ok());
    const auto scene = [&] { return Scene{desktop.stacked(), recorderProcess}; };
    const auto panelOver = [](const Scene& seen) {
        const int selectorAt = seen.place(seen.selector());
        return selectorAt >= 0 && selectorAt < seen.place(seen.titled("Screen Recorder"));
    };
    const auto selectorOver = [](const Scene& seen) {
        const int panelAt = seen.place(seen.titled("Screen Recorder"));
        return panelAt >= 0 && panelAt < seen.place(seen.selector());
    };
    const auto waitFor = [&](const auto& wanted, std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (Scene seen = scene();; seen = scene()) {
            if (wanted(seen)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    };
    ASSERT_TRUE(waitFor(panelOver, 30s)) << "as they came up";
    const std::string selector = std::to_string(scene().selector()->id);

    // The window manager raises the selector while the recorder does not look.
    ::kill(recorderProcess, SIGSTOP);
    display.xdotool({"windowraise", selector});
    ASSERT_TRUE(waitFor(selectorOver, 10s)) << "the window manager did not raise the selector";
    // The recorder asks for the panel back before the window manager does anything more.
    display.signalWindowManager(SIGSTOP);
    const int before = requests.seenAfter(0, 0ms);
    ::kill(recorderProcess, SIGCONT);
    ASSERT_GT(requests.seenAfter(before, 20s), before) << "the recorder asked for nothing";
    std::this_thread::sleep_for(500ms);
    ::kill(recorderProcess, SIGSTOP);
    // The window manager follows, then raises the selector once more; only then does the recorder look.
    display.signalWindowManager(SIGCONT);
    ASSERT_TRUE(waitFor(panelOver, 10s)) << "the window manager did not follow the recorder's requests";
    display.xdotool({"windowraise", selector});
    ASSERT_TRUE(waitFor(selectorOver, 10s)) << "the window manager did not raise the selector again";
    ::kill(recorderProcess, SIGCONT);
    EXPECT_TRUE(waitFor(panelOver, 10s)) << "the selector stays over the panel";

    recorder.command("cancel");
    recorder.expectQuietExit();
}

INSTANTIATE_TEST_SUITE_P(Desktops, RecorderWindowsX11, ::testing::ValuesIn(testing_support::kDesktops),
                         testing_support::desktopCaseName);
// Each window manager once: a compositing manager stacks nothing.
INSTANTIATE_TEST_SUITE_P(WindowManagers, RecorderRestackX11,
                         ::testing::Values(testsupport::WindowManager::openbox,
                                           testsupport::WindowManager::xfwm4),
                         testing_support::desktopCaseName);

}  // namespace
}  // namespace kiv::recorder
