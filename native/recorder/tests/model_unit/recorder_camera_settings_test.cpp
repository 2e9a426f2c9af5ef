// The one-shot camera mode in process, on scripted cameras and a settings file of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/recorder/capture/recorder_camera_settings.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using Arguments = std::vector<std::string>;

// Members are built in declaration order, so the folder must stand before the store whose file
// lies inside it. Each test makes its own instance and shares no settings with the others.
struct Cameras {
    capture::ScriptedCameraList list;
    testsupport::TempDir folder;
    foundation::SettingsStore defaults{folder.file("defaults.json")};

    // The second camera carries a slash and an accented letter in its texts, which shows in the
    // expected lines that the slash is escaped as \/ while the é is printed as it is.
    Cameras() {
        list.plug({"A1", "Cam", {}, {}, {}, {}});
        list.plug({"usb/2", "Caméra 2/Ext", {}, {}, {}, {}});
    }
    foundation::Result<std::string> run(const Arguments& arguments) {
        return RecorderCameraSettings::run(arguments, list, defaults);
    }
};

// The closing brace is left off on purpose: a test appends either "}" or the preferredCamera
// member followed by "}".
constexpr const char* kBoth =
    R"({"cameras":[{"id":"A1","name":"Cam"},{"id":"usb\/2","name":"Caméra 2\/Ext"}])";

// A flag counts only as a whole argument, so "--camera-settings=1" does not match. A bare
// "--set-camera" does count, which lets run() answer the missing ID with an error.
TEST(RecorderCameraSettings, IsAskedForByEitherFlagAlone) {
    EXPECT_FALSE(RecorderCameraSettings::isAsked({"KIVRecorder", "--output-directory", "/x"}));
    EXPECT_FALSE(RecorderCameraSettings::isAsked({"KIVRecorder", "--camera-settings=1"}));
    EXPECT_TRUE(RecorderCameraSettings::isAsked({"KIVRecorder", "--camera-settings"}));
    EXPECT_TRUE(RecorderCameraSettings::isAsked({"KIVRecorder", "--set-camera"}));
}

TEST(RecorderCameraSettings, PrintsTheCamerasAndTheStoredPreference) {
    Cameras c;
    auto line = c.run({"KIVRecorder", "--camera-settings"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.value(), std::string(kBoth) + "}");

    // A camera that is not connected now is printed as it was stored.
    RecorderCameraPreference::save(RecorderCamera{"gone", "Old Cam"}, c.defaults);
    line = c.run({"KIVRecorder", "--camera-settings"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.value(), std::string(kBoth) + R"(,"preferredCamera":{"id":"gone","name":"Old Cam"}})");

    // With no camera connected the list is printed as an empty array, and the stored preference
    // still follows it.
    capture::ScriptedCameraList none;
    line = RecorderCameraSettings::run({"KIVRecorder", "--camera-settings"}, none, c.defaults);
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.value(), R"({"cameras":[],"preferredCamera":{"id":"gone","name":"Old Cam"}})");
}

TEST(RecorderCameraSettings, StoresTheFirstCameraAskedForOrClearsIt) {
    Cameras c;
    // Only the ID is passed; the name that gets stored comes from the camera list. The second
    // pair, for A1, has no effect.
    auto line = c.run({"KIVRecorder", "--set-camera", "usb/2", "--set-camera", "A1"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.value(),
              std::string(kBoth) + R"(,"preferredCamera":{"id":"usb\/2","name":"Caméra 2\/Ext"}})");
    EXPECT_EQ(RecorderCameraPreference::read(c.defaults), (RecorderCamera{"usb/2", "Caméra 2/Ext"}));

    // An empty ID clears the preference: the key itself disappears, rather than staying with an
    // empty record.
    line = c.run({"KIVRecorder", "--set-camera", "", "--camera-settings"});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(line.value(), std::string(kBoth) + "}");
    EXPECT_EQ(c.defaults.value(std::string(RecorderCameraPreference::kKey)), std::nullopt);
}

TEST(RecorderCameraSettings, AMissingOrUnknownIDFailsAndStoresNothing) {
    struct Case {
        Arguments arguments;
        const char* message;
    };
    // In turn: a flag with no argument after it, an unknown first ID that the valid A1 behind it
    // does not rescue, and an ID that differs from A1 only in case.
    const Case cases[] = {
        {{"KIVRecorder", "--camera-settings", "--set-camera"}, RecorderCameraSettings::kIDRequired},
        {{"KIVRecorder", "--set-camera", "nope", "--set-camera", "A1"}, RecorderCameraSettings::kUnavailable},
        {{"KIVRecorder", "--set-camera", "a1"}, RecorderCameraSettings::kUnavailable},
    };
    for (const auto& c : cases) {
        Cameras cameras;
        // Saved beforehand so that a failing run which cleared or replaced the preference would be
        // noticed.
        RecorderCameraPreference::save(RecorderCamera{"A1", "Cam"}, cameras.defaults);
        const auto line = cameras.run(c.arguments);
        ASSERT_FALSE(line.ok()) << c.arguments.size();
        EXPECT_EQ(line.error().message, c.message);
        EXPECT_EQ(RecorderCameraPreference::read(cameras.defaults), (RecorderCamera{"A1", "Cam"}));
    }
}

}  // namespace
}  // namespace kiv::recorder
