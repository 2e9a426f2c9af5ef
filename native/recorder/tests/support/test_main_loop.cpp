/*
 * Registers a global gtest environment during static initialization: its SetUp fills the shared
 * pointer that testMainLoop() dereferences, and its TearDown uninstalls the loop before releasing
 * it, so the reference is valid only between the two.
 */
#include "test_main_loop.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kiv::recorder::testing {
namespace {

std::shared_ptr<ui::PlainMainLoop>& theLoop() {
    static std::shared_ptr<ui::PlainMainLoop> loop;
    return loop;
}

class MainLoopEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        theLoop() = std::make_shared<ui::PlainMainLoop>();
        ui::installMainLoop(theLoop());
    }
    void TearDown() override {
        ui::installMainLoop(nullptr);
        theLoop().reset();
    }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new MainLoopEnvironment);

}  // namespace

ui::PlainMainLoop& testMainLoop() {
    return *theLoop();
}

}  // namespace kiv::recorder::testing
