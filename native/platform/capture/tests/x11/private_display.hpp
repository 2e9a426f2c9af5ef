#pragma once
// A virtual display of the test's own, for cases that set properties on the root window (a work area,
// a window manager's client list) which would mislead anyone else on a shared display.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "kiv/foundation/process.hpp"

#include <X11/Xlib.h>

namespace kiv::capture::x11test {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

class PrivateDisplay : public ::testing::Test {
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
        // The server writes its display number once it accepts connections.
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
        // A polite end, so that the server removes its lock file and socket.
        if (server_.pid() > 0) {
            server_.kill(SIGTERM);
            server_.wait();
        }
    }

    foundation::ChildProcess server_;
    std::string name_;
    DisplayHandle display_;
};

}  // namespace kiv::capture::x11test
