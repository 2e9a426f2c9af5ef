#pragma once
// What the photo picker's unit and x11 tests share: a Qt application for the whole test program and
// a pick running on its main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/mediahelper/photo_picker.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/task.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::mediahelper::picker_tests {

using Files = foundation::Result<std::vector<PhotoExportedFile>>;

// The picker resumes its work on the main loop, so the tests need an application; the x11 tests
// need its windows as well.
class PickerApplication : public ::testing::Environment {
  public:
    PickerApplication(ui::TestApplication::Kind kind, std::string name)
        : kind_(kind), name_(std::move(name)) {}
    void SetUp() override { app_.emplace(kind_, name_); }
    void TearDown() override { app_.reset(); }

  private:
    ui::TestApplication::Kind kind_;
    std::string name_;
    std::optional<ui::TestApplication> app_;
};

// A pick running on the main loop; the test turns the loop until it has answered.
class RunningPick {
  public:
    RunningPick(PhotoPicker& picker, std::filesystem::path directory) {
        collect(picker.pick(std::move(directory)), result_);
    }
    bool finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return ui::processEventsUntil([this] { return result_->has_value(); }, limit);
    }
    bool answered() const { return result_->has_value(); }
    const Files& files() const { return **result_; }

  private:
    static ui::Task<> collect(ui::Task<Files> pick, std::shared_ptr<std::optional<Files>> out) {
        out->emplace(co_await std::move(pick));
    }
    std::shared_ptr<std::optional<Files>> result_ = std::make_shared<std::optional<Files>>();
};

}  // namespace kiv::mediahelper::picker_tests
