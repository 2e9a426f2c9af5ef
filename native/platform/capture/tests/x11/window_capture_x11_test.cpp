// The X11 capture stream of one window on a private virtual display, recording it into a movie in
// fragments as the recorder does, while the window goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kiv/capture/capture_stream.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "private_display.hpp"

#include <X11/Xlib.h>

#undef Status

namespace kiv::capture {
namespace {

using namespace std::chrono_literals;
using x11test::PrivateDisplay;

// Each case runs one round on the fixture's display: it maps a fresh window, records it through a
// stream of its own, destroys it and then stops the stream. The stream and the recording report
// through callbacks that fulfil promises or set a flag, and the test thread waits on these to fix
// the order: recording begun, window gone, stream ended by itself, explicit stop through. The
// movie is read only after that stop.
class WindowCaptureX11 : public PrivateDisplay {};

// The stream stops on its own when its window goes away, at its first picture or later; the stop
// that follows is through only once the movie of what was recorded is finished, and the movie plays.
TEST_F(WindowCaptureX11, AWindowThatGoesAwayLeavesItsMovieFinishedByTheStop) {
    testsupport::TempDir dir;
    struct Case {
        const char* when;
        std::chrono::milliseconds recorded;
    };
    for (const Case c : {Case{"at its first picture", 0ms}, Case{"half a second in", 500ms}}) {
        SCOPED_TRACE(c.when);
        Display* display = display_.get();
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0xFF0000;
        const Window leaving =
            XCreateWindow(display, DefaultRootWindow(display), 100, 100, 320, 240, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XMapWindow(display, leaving);
        // Waits until the server has handled the requests, so the window exists and its map
        // request is processed before a stream is made for it.
        XSync(display, False);

        ShareableWindow window;
        window.windowID = uint32_t(leaving);
        window.frame = foundation::Rect::make(100, 100, 320, 240);
        window.isOnScreen = true;
        StreamConfiguration configuration;
        configuration.width = 320;
        configuration.height = 240;
        configuration.minimumFrameInterval = 1.0 / 30;
        X11CaptureOptions options;
        options.displayName = name_;
        options.writer.allowHardwareEncoder = false;
        // A promise can be fulfilled only once, so a second report of the stream stopping within
        // one round would throw in the callback.
        std::promise<std::string> streamStopped;
        auto stream = makeX11CaptureStreams(options)->makeStream(
            ContentFilter::window(window), configuration,
            [&](const CaptureStream&, foundation::Error error) { streamStopped.set_value(error.message); });
        ASSERT_TRUE(stream.ok()) << stream.error().message;

        const auto movie = dir.file(std::to_string(c.recorded.count()) + ".mov");
        RecordingOutputConfiguration output;
        output.outputURL = movie;
        output.fragmentSeconds = 1;
        std::promise<void> began;
        // Set by a failed recording as well as a finished one: it says only that the recording is
        // over, and the frame count below shows whether it left pictures.
        std::atomic<bool> ended{false};
        RecordingOutputDelegate delegate;
        delegate.didStart = [&](const RecordingOutput&) { began.set_value(); };
        delegate.didFinish = [&](const RecordingOutput&) { ended = true; };
        delegate.didFail = [&](const RecordingOutput&, foundation::Error) { ended = true; };
        ASSERT_TRUE(
            (*stream)->addRecordingOutput(std::make_shared<RecordingOutput>(output, std::move(delegate))));
        std::promise<foundation::Status> started;
        (*stream)->startCapture([&](foundation::Status status) { started.set_value(std::move(status)); });
        ASSERT_TRUE(started.get_future().get());
        // The window must not go before the recording has begun. The limit turns a callback that
        // never comes into a failure instead of a hang.
        ASSERT_EQ(began.get_future().wait_for(20s), std::future_status::ready);
        std::this_thread::sleep_for(c.recorded);

        XDestroyWindow(display, leaving);
        // Xlib may keep the destroy request in its own buffer; without this round trip the window
        // could still be there while the test waits for the stream to stop.
        XSync(display, False);
        auto stopReason = streamStopped.get_future();
        ASSERT_EQ(stopReason.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(stopReason.get(), "The screen capture stopped because the window went away.");
        std::promise<foundation::Status> stopped;
        (*stream)->stopCapture([&](foundation::Status status) { stopped.set_value(std::move(status)); });
        ASSERT_TRUE(stopped.get_future().get());
        // Read without waiting, since a wait here would hide a stop that reports back too early.
        EXPECT_TRUE(ended) << "the stop was through before the movie was finished";
        EXPECT_GE(testsupport::videoFramesIn(movie), 1);
    }
}

}  // namespace
}  // namespace kiv::capture
