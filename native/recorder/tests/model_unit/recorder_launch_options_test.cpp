// The recorder's arguments: the launch options and the folder take folders go under.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/recorder/session/recorder_launch_options.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using Arguments = std::vector<std::string>;

// Flags are matched as whole words anywhere in the arguments, and unknown ones are passed over
// without an error.
TEST(RecorderLaunchOptions, EachFlagCountsWhereverItStands) {
    EXPECT_EQ(RecorderLaunchOptions::parse({"KIVRecorder"}), RecorderLaunchOptions{});

    RecorderLaunchOptions every;
    // The fields are set by hand to what the seven flags below should give. The two "--no-" flags
    // turn a field off, while "--unknown" must leave no trace in the comparison.
    every.usesExternalControls = every.showsFloatingControls = every.revealsInFinder = true;
    every.transcribesAutomatically = false;
    every.removesPausesAutomatically = true;
    every.syncsCameraToVoice = false;
    every.darkAppearance = false;
    EXPECT_EQ(
        RecorderLaunchOptions::parse({"KIVRecorder", "--menu-bar-controls", "--floating-controls",
                                      "--reveal-in-finder", "--no-auto-transcribe", "--auto-remove-pauses",
                                      "--no-camera-sync", "--theme-light", "--unknown"}),
        every);

    struct Case {
        Arguments arguments;
        std::optional<bool> dark;
    };
    // No theme flag means no value, which differs from false, the light theme. Another case or an
    // added "=1" is not a match, so the last row stays without a value.
    const Case themes[] = {
        {{"KIVRecorder", "--theme-dark"}, true},
        {{"KIVRecorder", "--theme-light", "--theme-dark"}, true},
        {{"KIVRecorder", "--theme-light"}, false},
        {{"KIVRecorder", "--THEME-DARK", "--theme-dark=1"}, std::nullopt},
    };
    for (const auto& c : themes) EXPECT_EQ(RecorderLaunchOptions::parse(c.arguments).darkAppearance, c.dark);

    // A flag given as another argument's value still counts.
    EXPECT_TRUE(RecorderLaunchOptions::parse({"KIVRecorder", "--output-directory", "--floating-controls"})
                    .showsFloatingControls);
}

// The first occurrence decides, and whatever follows it is taken as the path, even if it looks
// like a flag. With nothing after it the fallback is used. A relative path is joined to the given
// current folder, so "takes" becomes /home/someone/here/takes.
TEST(RecorderLaunchOptions, TheOutputRootIsTheValueAfterTheFirstOutputDirectory) {
    const std::filesystem::path fallback = "/home/u/Videos/KIV Video/Recordings";
    const std::filesystem::path here = "/home/someone/here";
    struct Case {
        Arguments arguments;
        std::filesystem::path root;
    };
    const Case cases[] = {
        {{"KIVRecorder"}, fallback},
        {{"KIVRecorder", "--output-directory"}, fallback},
        {{"KIVRecorder", "--output-directory", "/takes/a", "--output-directory", "/takes/b"}, "/takes/a"},
        {{"KIVRecorder", "--output-directory", "--floating-controls"}, here / "--floating-controls"},
        {{"KIVRecorder", "--output-directory", "takes"}, here / "takes"},
        {{"KIVRecorder", "--Output-Directory", "/takes/a"}, fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recorderOutputRoot(c.arguments, fallback, here), c.root) << c.arguments.size();
    }
}

TEST(RecorderLaunchOptions, TheDefaultRootIsUnderTheUsersVideosFolder) {
    testsupport::TempDir home;
    testsupport::ScopedEnvironment homeEnv("HOME", home.path().string());
    // With this variable unset, the user's folder settings are looked for in .config under HOME,
    // which is the temporary folder here.
    testsupport::ScopedEnvironment configEnv("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(defaultRecorderOutputRoot(), home.path() / "Videos" / "KIV Video" / "Recordings");
    std::filesystem::create_directories(home.path() / ".config");
    // The unnamed stream closes at the end of the statement, so the line is on disk before the
    // next call reads it.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    // "$HOME" in the value is expanded, and the new root shows that the file is read again on this
    // call.
    EXPECT_EQ(defaultRecorderOutputRoot(), home.path() / "Filme" / "KIV Video" / "Recordings");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Filme")) << "the folder is made with the first take";
}

}  // namespace
}  // namespace kiv::recorder
