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
#include "kiv/foundation/process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kiv::capture {
namespace {

using foundation::Rect;
using namespace std::chrono_literals;

struct ScreenDisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

class ScreenListDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        foundation::SpawnOptions options;
        options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        options.stdinMode = foundation::StdioMode::null;
        options.stdoutMode = foundation::StdioMode::pipe;
        options.stderrMode = foundation::StdioMode::null;
        auto started = foundation::spawnProcess(options);
        if (!started.ok()) GTEST_SKIP() << started.error().message;
        server_ = std::move(started.value());
        std::string number;
        pollfd waiting{server_.stdoutPipe().get(), POLLIN, 0};
        char c = 0;
        while (poll(&waiting, 1, 20000) == 1 && read(waiting.fd, &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        name_ = ":" + number;
        display_.reset(XOpenDisplay(name_.c_str()));
        ASSERT_TRUE(display_);
    }
    void TearDown() override {
        display_.reset();
        if (server_.pid() > 0) {
            server_.kill(SIGTERM);
            server_.wait();
        }
    }

    void setCardinals(const char* property, const std::vector<long>& values) {
        Display* display = display_.get();
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(display, False);
    }

    foundation::ChildProcess server_;
    std::string name_;
    std::unique_ptr<Display, ScreenDisplayCloser> display_;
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
