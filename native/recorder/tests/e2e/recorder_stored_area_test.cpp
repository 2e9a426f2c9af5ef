// KIVRecorder launched with a screen area stored from an earlier run: the area selector comes up over
// the whole screen with the control panel, and the panel's record button still takes the user's
// click.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hosted_recorder.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::RecorderFolders;
using testing::TestDisplay;

TEST(RecorderStoredArea, ThePanelsRecordButtonTakesAClickOverTheAreaSelector) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    RecorderFolders folders;
    // The area lies under the panel, which sits at the top of the screen.
    ASSERT_TRUE(testing::storeArea(display, folders, foundation::Rect::make(160, 0, 1600, 900)));

    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    recorder.command("cancel");
    recorder.expectQuietExit();
    EXPECT_TRUE(recorder.takeFolders().empty());
}

}  // namespace
}  // namespace kiv::recorder
