// One Qt application for the whole test program, made before the first test and dropped after the
// last (tests share the main loop).
#include <gtest/gtest.h>

#include <memory>

#include "kiv/ui/application.hpp"

namespace {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { app_ = std::make_unique<kiv::ui::Application>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "kiv_ui_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<kiv::ui::Application> app_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
