#pragma once
// One Qt application for a whole test program, made before the first test and dropped after the
// last, so that the tests share one main loop. Header only: the test programs that use it link
// kiv::ui, and the others need not.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::testsupport {

class QtApplicationEnvironment : public ::testing::Environment {
  public:
    // `setUp` runs once the application is up, `tearDown` before it goes.
    explicit QtApplicationEnvironment(std::function<void()> setUp = {}, std::function<void()> tearDown = {})
        : setUp_(std::move(setUp)), tearDown_(std::move(tearDown)) {}
    // An application of another kind (only the main loop, say) under the program's own name.
    QtApplicationEnvironment(ui::TestApplication::Kind kind, std::string name)
        : kind_(kind), name_(std::move(name)) {}

    void SetUp() override {
        app_ = std::make_unique<ui::TestApplication>(kind_, name_);
        if (setUp_) setUp_();
    }
    void TearDown() override {
        if (tearDown_) tearDown_();
        // Windows closed by the last test go on a later turn of the loop.
        ui::processEventsFor(std::chrono::milliseconds(50));
        app_.reset();
    }

  private:
    std::function<void()> setUp_;
    std::function<void()> tearDown_;
    ui::TestApplication::Kind kind_ = ui::TestApplication::Kind::windows;
    std::string name_ = "kiv_tests";
    std::unique_ptr<ui::TestApplication> app_;
};

}  // namespace kiv::testsupport
