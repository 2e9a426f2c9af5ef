// The X11 screen list on a private virtual display: the visible frame follows the work area a window
// manager publishes, and the watch tells of its changes. The work area is a property of the root
// window that would mislead anyone else on a shared display.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/x11_shareable_content.hpp"
#include "private_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kiv::capture {
namespace {

using foundation::Rect;
using namespace std::chrono_literals;

class ScreenListDisplay : public x11test::PrivateDisplay {
  protected:
    void setCardinals(const char* property, const std::vector<long>& values) {
        Display* display = display_.get();
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(display, False);
    }
};

bool waitFor(const std::atomic<int>& calls, int atLeast) {
    for (auto waited = 0ms; waited < 5s; waited += 10ms) {
        if (calls >= atLeast) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST_F(ScreenListDisplay, VisibleFrameFollowsTheWorkAreaAndTheWatchTellsOfIt) {
    X11ShareableContentProvider provider(name_);
    std::atomic<int> calls = 0;
    auto watch = provider.watchScreens([&calls] { ++calls; });
    ASSERT_NE(watch, nullptr);

    auto screens = provider.screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, Rect::make(0, 0, 1280, 800));
    EXPECT_EQ(screens[0].visibleFrame, screens[0].frame);  // nothing reserved without a window manager

    // A panel along the top on the first desktop; the second desktop keeps the whole screen.
    setCardinals("_NET_WORKAREA", {0, 28, 1280, 772, 0, 0, 1280, 800});
    ASSERT_TRUE(waitFor(calls, 1));
    EXPECT_EQ(provider.screens()[0].visibleFrame, Rect::make(0, 28, 1280, 772));
    setCardinals("_NET_CURRENT_DESKTOP", {1});
    EXPECT_EQ(provider.screens()[0].visibleFrame, Rect::make(0, 0, 1280, 800));
    // A desktop the work area does not cover falls back to the first one's.
    setCardinals("_NET_CURRENT_DESKTOP", {5});
    EXPECT_EQ(provider.screens()[0].visibleFrame, Rect::make(0, 28, 1280, 772));

    // Other properties of the root window are not screen changes; after the watch is dropped
    // nothing more is told.
    const int before = calls;
    setCardinals("_NET_NUMBER_OF_DESKTOPS", {2});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, before);
    watch.reset();
    setCardinals("_NET_WORKAREA", {0, 0, 1280, 700});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, before);
    EXPECT_EQ(provider.screens()[0].visibleFrame, Rect::make(0, 0, 1280, 700));
}

TEST(X11ScreenList, WatchWithoutADisplayNeverCalls) {
    X11ShareableContentProvider provider(":4097");
    EXPECT_EQ(provider.watchScreens([] { FAIL() << "called"; }), nullptr);
    EXPECT_TRUE(provider.screens().empty());
}

}  // namespace
}  // namespace kiv::capture
