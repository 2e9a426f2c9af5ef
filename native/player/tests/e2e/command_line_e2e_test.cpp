// The program's command line as the host meets it: exit statuses and the streams each text goes to.
#include <gtest/gtest.h>

#include <fstream>

#include "../player_process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::player {
namespace {

using testing::PlayerProcess;

// Gives each test a temporary directory holding a placeholder video and a placeholder ffmpeg, so
// that the paths on the command line exist. The tests start the player as a child process and
// compare its exit status and both output streams.
class CommandLineE2eTest : public ::testing::Test {
  protected:
    CommandLineE2eTest() {
        std::ofstream(input_) << "video";
        std::ofstream(ffmpeg_) << "#!/bin/sh\n";
    }
    // Builds a full command line from defaults, with `changes` read as flag and value pairs. A
    // flag among the defaults has its value replaced in place, so {"--width", "0"} turns 320 into
    // 0; one that is not, such as "--start", is appended with its value. A last flag without a
    // value is ignored.
    std::vector<std::string> options(const std::vector<std::string>& changes) const {
        std::vector<std::string> words = {"--input",        input_.string(), "--ffmpeg",
                                          ffmpeg_.string(), "--title",       "T"};
        std::vector<std::string> size = {"--width", "320", "--height", "240", "--fps", "30"};
        for (size_t i = 0; i + 1 < changes.size(); i += 2) {
            bool replaced = false;
            for (size_t j = 0; j < size.size(); j += 2) {
                if (size[j] == changes[i]) size[j + 1] = changes[i + 1], replaced = true;
            }
            for (size_t j = 0; j < words.size(); j += 2) {
                if (words[j] == changes[i]) words[j + 1] = changes[i + 1], replaced = true;
            }
            if (!replaced) size.insert(size.end(), {changes[i], changes[i + 1]});
        }
        words.insert(words.end(), size.begin(), size.end());
        return words;
    }

    // Declared before the two paths because members are initialised in this order and both paths
    // are made from it.
    testsupport::TempDir dir_;
    std::filesystem::path input_ = dir_.file("clip.mp4");
    std::filesystem::path ffmpeg_ = dir_.file("ffmpeg");
};

// Status 1 goes with values that parse but are out of range or name a missing file, and its report
// is compared exactly. Status 2 goes with words the parser rejects, where any text on standard
// error will do. The case with both a missing input and a frame rate of 0 pins the order of the
// checks: the input is reported first.
TEST_F(CommandLineE2eTest, ExitStatusesAndReports) {
    struct Case {
        std::vector<std::string> changes;
        int status;
        std::string errorReport;  // exact standard error for validation failures
    };
    const std::string missing = dir_.file("missing.mp4").string();
    const std::vector<Case> cases = {
        {{"--width", "0"}, 1, "Error: Video dimensions must be between 1 and 8192 pixels\n"},
        {{"--height", "8193"}, 1, "Error: Video dimensions must be between 1 and 8192 pixels\n"},
        {{"--fps", "nan"}, 1, "Error: Frame rate must be between 1 and 240 fps\n"},
        {{"--start", "-0.001"}, 1, "Error: Start time must be non-negative\n"},
        {{"--input", missing, "--fps", "0"}, 1, "Error: Input video does not exist: " + missing + "\n"},
        {{"--width", "-5"}, 2, ""},
        {{"--width", "abc"}, 2, ""},
        {{"--unknown", "1"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes[0] + " " + c.changes[1]);
        PlayerProcess player(options(c.changes));
        // Drains both streams and reaps the child; the status and the full output can be read only
        // after this.
        player.finish();
        EXPECT_TRUE(player.status().exited);
        EXPECT_EQ(player.status().code, c.status);
        EXPECT_EQ(player.output(), "") << "standard output carries only the protocol";
        if (c.status == 1) {
            EXPECT_EQ(player.errorOutput(), c.errorReport);
        } else {
            EXPECT_NE(player.errorOutput(), "");
        }
    }
}

TEST_F(CommandLineE2eTest, HelpAndVersionPrintOnStandardOutput) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--help", "--ffmpeg FFMPEG"},
        {"-h", "KIV Works native GPU preview player"},
        {"--version", "0.1.0\n"},
        {"-V", "0.1.0\n"}};
    for (const auto& [flag, shown] : cases) {
        SCOPED_TRACE(flag);
        PlayerProcess player({flag});
        player.finish();
        EXPECT_EQ(player.status().code, 0);
        EXPECT_TRUE(player.status().exited);
        EXPECT_EQ(player.errorOutput(), "");
        // A fragment is enough, so the rest of the help text can change freely.
        EXPECT_NE(player.output().find(shown), std::string::npos) << player.output();
    }
}

TEST_F(CommandLineE2eTest, AnEventLoopThatCannotStartIsReportedWithItsCause) {
    // No display to open: the loop cannot be created, and the report carries the library's reason.
    PlayerProcess player(options({}), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    player.finish();
    EXPECT_EQ(player.status().code, 1);
    EXPECT_EQ(player.output(), "");
    // rfind from position 0 tests for a prefix only, as the cause that follows is the library's
    // own wording.
    EXPECT_EQ(player.errorOutput().rfind("Error: Could not create the event loop\n\nCaused by:\n    ", 0), 0u)
        << player.errorOutput();
}

}  // namespace
}  // namespace kiv::player
