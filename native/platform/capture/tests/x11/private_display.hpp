#pragma once
// A virtual display of the test's own, for cases that set properties on the root window (a work area,
// a window manager's client list) which would mislead anyone else on a shared display.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kiv/testsupport/private_servers.hpp"

#include <X11/Xlib.h>

namespace kiv::capture::x11test {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

class PrivateDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = testsupport::startPrivateXServer("1280x800x24");
        ASSERT_TRUE(started.ok()) << started.error().message;
        server_.emplace(std::move(started.value()));
        name_ = ":" + server_->address();
        display_.reset(XOpenDisplay(name_.c_str()));
        ASSERT_TRUE(display_);
    }
    void TearDown() override {
        display_.reset();
        server_.reset();
    }

    std::optional<testsupport::PrivateServer> server_;
    std::string name_;
    DisplayHandle display_;
};

}  // namespace kiv::capture::x11test
