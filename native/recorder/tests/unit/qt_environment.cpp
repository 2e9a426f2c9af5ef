// One Qt application for the whole test program, with the widgets the panels need: the command
// reader hands its commands to the main loop, which the tests turn by hand.
#include <gtest/gtest.h>

#include <optional>

#include "kiv/ui/test_support.hpp"

namespace {

class QtEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { app_.emplace(kiv::ui::TestApplication::Kind::windows, "recorder_unit_tests"); }
    void TearDown() override { app_.reset(); }

  private:
    std::optional<kiv::ui::TestApplication> app_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
