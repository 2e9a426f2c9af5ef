// The count-in of KIVRecorder as the host sees it, on a display of the test's
// own: a camera that gives no picture holds the take back until the host calls
// it off.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "hosted_recorder.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::Json;
using testing::RecorderFolders;
using testing::TestDisplay;

TEST(RecorderCountIn, ACameraWithoutPicturesHoldsTheTakeUntilTheHostStopsIt) {
  TestDisplay display;
  ASSERT_TRUE(display.ok());
  RecorderFolders folders;
  HostedRecorder recorder(display, folders, {{"KIV_TEST_CAMERA", "none"}});
  const auto ready = recorder.nextEvent(30s);
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(recorder.pressRecord());

  // The count-in's seconds pass; the camera review holds the take.
  EXPECT_EQ(recorder.nextEvent(6s), std::nullopt);
  EXPECT_TRUE(recorder.takeFolders().empty());

  recorder.command("stop");
  const auto idle = recorder.nextEvent(10s);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle,
            Json({{"type", "state"}, {"phase", "idle"}, {"elapsedMs", 0}}));
  EXPECT_EQ(recorder.nextEvent(1s), std::nullopt);
  EXPECT_TRUE(recorder.takeFolders().empty());

  recorder.command("cancel");
  recorder.expectQuietExit();
}

} // namespace
} // namespace kiv::recorder
