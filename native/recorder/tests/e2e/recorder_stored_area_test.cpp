// KIVRecorder launched with a screen area stored from an earlier run: the area selector comes up over
// the whole screen with the control panel, and the panel's record button still takes the user's
// click.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hosted_recorder.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/session/recorder_defaults.hpp"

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

    capture::X11ShareableContentProvider screens(display.name());
    const auto content = screens.content({});
    ASSERT_TRUE(content.ok() && !content->displays.empty());
    foundation::SettingsStore defaults(folders.settings / (std::string(kRecorderDefaultsDomain) + ".json"));
    ASSERT_TRUE(defaults.set("recorder.recordsArea", foundation::SettingValue{true}).ok());
    // The area lies under the panel, which sits at the top of the screen.
    RecordingArea{content->displays.front().displayID, foundation::Rect::make(160, 0, 1600, 900)}.save(
        defaults);

    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.startTake(ticks));
    recorder.command("cancel");
    recorder.expectQuietExit();
    EXPECT_TRUE(recorder.takeFolders().empty());
}

}  // namespace
}  // namespace kiv::recorder
