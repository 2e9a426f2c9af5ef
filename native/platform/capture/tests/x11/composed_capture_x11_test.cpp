// The X11 capture stream's pictures of a display without one application's windows, on a private
// virtual display: windows filled by the server with one colour each are mapped, raised, moved,
// resized and destroyed while the stream runs, and its latest picture must show what the desktop
// shows without them at every step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/capture_stream.hpp"
#include "private_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#undef Status

namespace kiv::capture {
namespace {

using namespace std::chrono_literals;
using x11test::PrivateDisplay;

constexpr long kOurs = 4242;
constexpr long kTheirs = 5151;

// The stream's latest picture, kept as colours at the points the test asks about.
class LatestPicture {
  public:
    void take(const ScreenFrame& frame) {
        if (!frame.pixels || !frame.image) return;
        std::lock_guard lock(mutex_);
        const auto& buffer = *frame.pixels;
        pixels_.assign(buffer.baseAddress(),
                       buffer.baseAddress() + buffer.bytesPerRow() * size_t(frame.image->height));
        stride_ = buffer.bytesPerRow();
        ++count_;
    }
    // 0xRRGGBB at (x, y); none before the first picture.
    std::optional<uint32_t> at(int x, int y) const {
        std::lock_guard lock(mutex_);
        if (pixels_.empty()) return std::nullopt;
        const uint8_t* p = pixels_.data() + size_t(y) * stride_ + size_t(x) * 4;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> pixels_;
    size_t stride_ = 0;
    int count_ = 0;
};

// A window of another client with no background of its own, painted by its client alone, and only
// `delay` after the server asks (a busy program): until then the server keeps whatever its pixmap
// holds.
class SlowPainter {
  public:
    SlowPainter(const std::string& name, unsigned width, unsigned height, unsigned long colour,
                std::chrono::milliseconds delay)
        : display_(XOpenDisplay(name.c_str())), width_(width), height_(height), delay_(delay) {
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, 0, nullptr);
        XSelectInput(display_, window_, ExposureMask);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XSetForeground(display_, gc_, colour);
        XMapWindow(display_, window_);
        XEvent event;
        XWindowEvent(display_, window_, ExposureMask, &event);
        paint();
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowPainter() {
        stop_ = true;
        thread_.join();
        XFreeGC(display_, gc_);
        XCloseDisplay(display_);
    }
    SlowPainter(const SlowPainter&) = delete;
    SlowPainter& operator=(const SlowPainter&) = delete;

    Window id() const { return window_; }

  private:
    void paint() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
        XFillRectangle(display_, window_, gc_, 0, 0, width_, height_);
        XSync(display_, False);
    }
    void serve() {
        while (!stop_) {
            if (XPending(display_) > 0) {
                std::this_thread::sleep_for(delay_);
                paint();
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    Display* display_;
    unsigned width_;
    unsigned height_;
    std::chrono::milliseconds delay_;
    Window window_ = None;
    GC gc_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string hex(uint32_t colour) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", colour);
    return text;
}

class ComposedCaptureX11 : public PrivateDisplay {
  protected:
    Window window(int x, int y, unsigned width, unsigned height, unsigned long colour, long pid) {
        Display* display = display_.get();
        XSetWindowAttributes attributes{};
        attributes.background_pixel = colour;
        const Window made =
            XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XChangeProperty(display, made, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, made);
        XSync(display, False);
        return made;
    }

    // The whole 1280 × 800 display, and pictures of its size 30 times a second.
    static ShareableDisplay wholeDisplay() {
        ShareableDisplay screen;
        screen.displayID = 1;
        screen.frame = foundation::Rect::make(0, 0, 1280, 800);
        return screen;
    }
    static StreamConfiguration displaySized() {
        StreamConfiguration configuration;
        configuration.width = 1280;
        configuration.height = 800;
        configuration.minimumFrameInterval = 1.0 / 30;
        return configuration;
    }
    static void start(CaptureStream& stream) {
        std::promise<foundation::Status> started;
        stream.startCapture([&](foundation::Status status) { started.set_value(std::move(status)); });
        ASSERT_TRUE(started.get_future().get());
    }
    static void stop(CaptureStream& stream) {
        std::promise<foundation::Status> stopped;
        stream.stopCapture([&](foundation::Status status) { stopped.set_value(std::move(status)); });
        ASSERT_TRUE(stopped.get_future().get());
    }

    // A started stream of the whole display without our windows, whose pictures go to `latest`;
    // none (the test has failed) when it did not start.
    std::shared_ptr<CaptureStream> startWithoutOurs(X11CaptureOptions options, LatestPicture& latest,
                                                    foundation::SerialQueue& queue) {
        options.displayName = name_;
        auto stream = makeX11CaptureStreams(options)->makeStream(
            ContentFilter::display(wholeDisplay(), {{int32_t(kOurs), "Recorder"}}), displaySized(), nullptr);
        if (!stream.ok()) {
            ADD_FAILURE() << stream.error().message;
            return nullptr;
        }
        if (!(*stream)->addScreenOutput(
                [&](const ScreenFrame& frame, CaptureOutputType) { latest.take(frame); }, queue)) {
            ADD_FAILURE() << "the screen output was refused";
            return nullptr;
        }
        start(**stream);
        return *stream;
    }

    struct Expected {
        int x, y;
        uint32_t colour;
    };
    // Waits until the latest picture shows every expected colour; false when it never did.
    bool shows(const LatestPicture& latest, const std::vector<Expected>& points) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            bool all = true;
            for (const auto& point : points) all = all && latest.at(point.x, point.y) == point.colour;
            if (all) return true;
            std::this_thread::sleep_for(20ms);
        }
        for (const auto& point : points) {
            ADD_FAILURE() << point.x << "," << point.y << ": " << std::hex
                          << latest.at(point.x, point.y).value_or(0) << " instead of " << point.colour;
        }
        return false;
    }
};

TEST_F(ComposedCaptureX11, LeavesOutTheExcludedApplicationsWindowsAsTheStackChanges) {
    Display* display = display_.get();
    const Window desk = window(0, 0, 1280, 800, 0x20A040, kTheirs);
    const Window panel = window(100, 100, 300, 100, 0xFF0000, kOurs);

    // The output outlives the stream.
    LatestPicture latest;
    foundation::SerialQueue queue("composed-capture-test");
    const auto stream = startWithoutOurs({}, latest, queue);
    ASSERT_TRUE(stream);

    // Ours is left out; the screen itself still shows it.
    EXPECT_TRUE(shows(latest, {{150, 150, 0x20A040}, {600, 600, 0x20A040}}));

    // A window of another application over ours and a later one of ours over that.
    const Window theirs = window(300, 150, 200, 200, 0x0000FF, kTheirs);
    const Window popup = window(350, 200, 50, 50, 0xFFFF00, kOurs);
    EXPECT_TRUE(shows(latest, {{150, 150, 0x20A040}, {320, 170, 0x0000FF}, {370, 220, 0x0000FF}}));

    // Moved, resized, raised and lowered: the picture follows the stack.
    XMoveWindow(display, theirs, 700, 400);
    XResizeWindow(display, theirs, 100, 100);
    XSync(display, False);
    EXPECT_TRUE(shows(latest, {{320, 170, 0x20A040}, {750, 450, 0x0000FF}, {850, 450, 0x20A040}}));
    XRaiseWindow(display, desk);
    XSync(display, False);
    EXPECT_TRUE(shows(latest, {{750, 450, 0x20A040}}));
    XLowerWindow(display, desk);
    XSync(display, False);
    EXPECT_TRUE(shows(latest, {{750, 450, 0x0000FF}}));

    // Gone, and the desktop shows where it stood.
    XDestroyWindow(display, theirs);
    XDestroyWindow(display, popup);
    XUnmapWindow(display, desk);
    XSync(display, False);
    // Without a window or a wallpaper, the root's own background is black.
    EXPECT_TRUE(shows(latest, {{750, 450, 0x000000}, {150, 150, 0x000000}}));

    stop(*stream);
    EXPECT_GT(latest.count(), 0);
    XDestroyWindow(display, panel);
}

// A window's pixmap starts as the screen where it stands, with whatever covered it: the stream
// waits for its client to paint those parts again, so that not even the first picture shows them.
// Both for the desktop, where our own windows are left out, and for one window recorded whole.
TEST_F(ComposedCaptureX11, TheFirstPicturesShowWhatLiesUnderTheExcludedWindowsOnceRepainted) {
    constexpr uint32_t kGreen = 0x20A040;
    struct Case {
        const char* name;
        bool windowSource;
    };
    for (const Case& source :
         {Case{"the desktop without our panel", false}, Case{"a window under another one", true}}) {
        SCOPED_TRACE(source.name);
        const SlowPainter desk(name_, 1280, 800, kGreen, 300ms);
        const Window panel = window(100, 100, 300, 100, 0xFF0000, source.windowSource ? kTheirs : kOurs);

        const ContentFilter filter = [&] {
            if (!source.windowSource)
                return ContentFilter::display(wholeDisplay(), {{int32_t(kOurs), "Recorder"}});
            ShareableWindow painted;
            painted.windowID = uint32_t(desk.id());
            painted.frame = foundation::Rect::make(0, 0, 1280, 800);
            painted.isOnScreen = true;
            return ContentFilter::window(painted);
        }();
        LatestPicture latest;
        std::mutex mutex;
        // The colour of every picture where the panel stands and beside it.
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        foundation::SerialQueue queue("composed-capture-test");
        X11CaptureOptions options;
        options.displayName = name_;
        auto stream = makeX11CaptureStreams(options)->makeStream(filter, displaySized(), nullptr);
        ASSERT_TRUE(stream.ok()) << stream.error().message;
        ASSERT_TRUE((*stream)->addScreenOutput(
            [&](const ScreenFrame& frame, CaptureOutputType) {
                latest.take(frame);
                std::lock_guard lock(mutex);
                seen.emplace_back(latest.at(250, 150).value_or(0), latest.at(600, 600).value_or(0));
            },
            queue));
        start(**stream);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (latest.count() < 15 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        stop(**stream);
        queue.sync([] {});

        std::lock_guard lock(mutex);
        ASSERT_GE(seen.size(), 15u);
        std::string wrong;
        for (size_t index = 0; index < seen.size(); ++index) {
            if (seen[index].first != kGreen || seen[index].second != kGreen)
                wrong += " " + std::to_string(index) + ":" + hex(seen[index].first) + "/" +
                         hex(seen[index].second);
        }
        EXPECT_EQ(wrong, "") << "pictures that show something else of " << seen.size();
        XDestroyWindow(display_.get(), panel);
        XSync(display_.get(), False);
    }
}

// Written by the server straight into the picture or copied out of a shared image, composed from the
// windows or copied from the screen as shown: each way gives the picture the screen shows, less our
// window where the windows are composed.
TEST_F(ComposedCaptureX11, EveryWayOfGrabbingGivesThePictureOnTheScreen) {
    const Window desk = window(0, 0, 1280, 800, 0x20A040, kTheirs);
    const Window theirs = window(300, 150, 200, 200, 0x0000FF, kTheirs);
    const Window panel = window(100, 100, 300, 100, 0xFF0000, kOurs);
    struct Case {
        bool serverWrites;
        bool compose;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        SCOPED_TRACE(std::string(c.serverWrites ? "written by the server" : "copied") +
                     (c.compose ? ", composed" : ", as shown"));
        LatestPicture latest;
        foundation::SerialQueue queue("composed-capture-test");
        X11CaptureOptions options;
        options.serverWritesPictures = c.serverWrites;
        options.composeWindows = c.compose;
        const auto stream = startWithoutOurs(options, latest, queue);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(shows(latest, {{150, 110, c.compose ? 0x20A040u : 0xFF0000u},
                                   {450, 250, 0x0000FFu},
                                   {499, 349, 0x0000FFu},
                                   {0, 0, 0x20A040u},
                                   {1279, 799, 0x20A040u}}));
        stop(*stream);
        queue.sync([] {});
    }
    XDestroyWindow(display_.get(), panel);
    XDestroyWindow(display_.get(), theirs);
    XDestroyWindow(display_.get(), desk);
    XSync(display_.get(), False);
}

}  // namespace
}  // namespace kiv::capture
