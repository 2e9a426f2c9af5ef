#pragma once
// What the photo picker's unit and x11 tests share: a pick running on the main loop, which the
// picker resumes its work on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/media_helper/photo_picker.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/task.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::media_helper::picker_tests {

using Files = foundation::Result<std::vector<PhotoExportedFile>>;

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

}  // namespace kiv::media_helper::picker_tests
