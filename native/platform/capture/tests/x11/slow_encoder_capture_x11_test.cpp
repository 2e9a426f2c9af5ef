// The X11 capture stream recording a movie whose encoder cannot keep up with the pictures (the
// slowest software preset on one thread): the pictures it has no room for are dropped, counted,
// and said once in the log as the movie ends, with the numbers the movie bears out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/capture_stream.hpp"
#include "kiv/foundation/log.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "private_display.hpp"

#include <X11/Xlib.h>

#undef Status

namespace kiv::capture {
namespace {

using namespace std::chrono_literals;
using x11test::PrivateDisplay;

class SlowEncoderCaptureX11 : public PrivateDisplay {
  protected:
    void SetUp() override {
        PrivateDisplay::SetUp();
        previousSink_ = foundation::defaultLogSink();
        foundation::setDefaultLogSink(log_);
    }
    void TearDown() override {
        foundation::setDefaultLogSink(previousSink_);
        PrivateDisplay::TearDown();
    }

    // Records the screen into `movie` at the slowest preset on one thread while `window` changes
    // every 10 ms, for `length`.
    void recordWhileTheScreenChanges(Window window, const std::filesystem::path& movie,
                                     std::chrono::seconds length) {
        Display* display = display_.get();
        ShareableDisplay screen;
        screen.displayID = 1;
        screen.frame = foundation::Rect::make(0, 0, 1280, 800);
        StreamConfiguration configuration;
        // A small picture keeps the encoder's work after the stop short; the take outlasts what the
        // encoder's look-ahead takes in before it encodes.
        configuration.width = 480;
        configuration.height = 300;
        configuration.minimumFrameInterval = 1.0 / 30;
        configuration.queueDepth = 6;
        X11CaptureOptions options;
        options.displayName = name_;
        options.encoderPreset = "placebo";
        options.writer.allowHardwareEncoder = false;
        options.writer.encoderThreads = 1;
        auto stream = makeX11CaptureStreams(options)->makeStream(ContentFilter::display(screen, {}),
                                                                 configuration, nullptr);
        ASSERT_TRUE(stream.ok()) << stream.error().message;

        RecordingOutputConfiguration output;
        output.outputURL = movie;
        output.fileType = media::MovieFileType::quickTimeMovie;
        output.videoCodec = media::VideoCodecType::h264;
        std::promise<bool> finished;
        RecordingOutputDelegate delegate;
        delegate.didFinish = [&](const RecordingOutput&) { finished.set_value(true); };
        delegate.didFail = [&](const RecordingOutput&, foundation::Error) { finished.set_value(false); };
        ASSERT_TRUE(
            (*stream)->addRecordingOutput(std::make_shared<RecordingOutput>(output, std::move(delegate))));
        std::promise<foundation::Status> started;
        (*stream)->startCapture([&](foundation::Status status) { started.set_value(std::move(status)); });
        ASSERT_TRUE(started.get_future().get());

        GC gc = XCreateGC(display, window, 0, nullptr);
        const auto end = std::chrono::steady_clock::now() + length;
        for (unsigned long step = 0; std::chrono::steady_clock::now() < end; ++step) {
            XSetForeground(display, gc, (step * 0x3F1F7Fu) & 0xFFFFFFu);
            XFillRectangle(display, window, gc, int(step * 37 % 1200), int(step * 23 % 700), 80, 80);
            XSync(display, False);
            std::this_thread::sleep_for(10ms);
        }
        XFreeGC(display, gc);

        std::promise<foundation::Status> stopped;
        (*stream)->stopCapture([&](foundation::Status status) { stopped.set_value(std::move(status)); });
        ASSERT_TRUE(stopped.get_future().get());
        ASSERT_TRUE(finished.get_future().get());
    }

    std::vector<std::string> droppedLines() const {
        std::vector<std::string> lines;
        for (const auto& record : log_->records()) {
            if (record.message.find("dropped") != std::string::npos) lines.push_back(record.message);
        }
        return lines;
    }

    std::shared_ptr<foundation::MemoryLogSink> log_ = std::make_shared<foundation::MemoryLogSink>();
    std::shared_ptr<foundation::LogSink> previousSink_;
};

TEST_F(SlowEncoderCaptureX11, PicturesTheEncoderHasNoRoomForAreDroppedAndSaidOnce) {
    // Something that changes on the screen, so the encoder has work in every picture.
    Display* display = display_.get();
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 800, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);

    testsupport::TempDir dir;
    // The encoder's look-ahead takes in its first pictures without encoding them, so a take drops
    // only once it has offered more than that; a busy machine's grabber may offer too few in the
    // first take's time, so a longer take follows when the first dropped nothing.
    std::filesystem::path movie;
    for (const auto length : {4s, 16s}) {
        log_->clear();
        movie = dir.file("slow-" + std::to_string(length.count()) + ".mov");
        recordWhileTheScreenChanges(window, movie, length);
        if (HasFatalFailure() || !droppedLines().empty()) break;
    }
    ASSERT_FALSE(HasFatalFailure());

    const auto lines = droppedLines();
    ASSERT_EQ(lines.size(), 1u);
    long long dropped = 0;
    long long offered = 0;
    ASSERT_EQ(std::sscanf(lines.front().c_str(), "The movie dropped %lld of %lld", &dropped, &offered), 2)
        << lines.front();
    EXPECT_GT(dropped, 0);
    // What was offered and not dropped is in the movie.
    EXPECT_EQ(testsupport::videoFramesIn(movie), offered - dropped) << lines.front();
    XDestroyWindow(display, window);
}

}  // namespace
}  // namespace kiv::capture
