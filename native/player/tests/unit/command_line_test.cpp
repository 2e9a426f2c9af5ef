// The command line: the parser's exit statuses, the validation order and its exact texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "kiv/player/arguments.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::player {
namespace {

// Feeds made-up argument lists to parseCommandLine and checks what comes back: the parsed
// arguments, the exit status and the text on both streams. The fixture first puts two real files
// in a temporary directory, so the base options pass the existence checks. run() edits those base
// options and hands the words to runWords(), which makes the call. Two kinds of refusal are kept
// apart: a value that parses but breaks a rule gives kExitFailure and an "Error: " line, while
// words the parser cannot accept give kExitUsage. The last test formats error reports directly,
// without the fixture.
class CommandLineTest : public ::testing::Test {
  protected:
    // The member initialisers have already set both paths when this body runs. Each temporary
    // stream closes at the end of its statement, so the files exist before a test parses anything.
    CommandLineTest() {
        std::ofstream(input_) << "video";
        std::ofstream(ffmpeg_) << "#!/bin/sh\n";
    }

    // Holds the outcome of one parse. line.arguments is empty when the parse was refused or only
    // printed help or the version.
    struct Run {
        CommandLine line;
        std::string out, err;
    };

    // Runs the parser on the base options with `overrides` replacing or adding options.
    Run run(const std::vector<std::pair<std::string, std::string>>& overrides,
            const std::vector<std::string>& dropped = {}) {
        std::vector<std::pair<std::string, std::string>> options = {
            {"--input", input_.string()}, {"--ffmpeg", ffmpeg_.string()},
            {"--title", "Clip"},          {"--width", "320"},
            {"--height", "240"},          {"--fps", "30"}};
        for (const auto& [name, value] : overrides) {
            bool replaced = false;
            for (auto& option : options) {
                // The comma makes both assignments one statement under the if. Replacing in place
                // keeps an option from appearing twice, which would test repetition instead of the
                // value.
                if (option.first == name) option.second = value, replaced = true;
            }
            // Options outside the base set land here: "--start" and "--bogus" are appended, while
            // "--width" only has its value changed.
            if (!replaced) options.emplace_back(name, value);
        }
        std::vector<std::string> words = {"kiv-native-player"};
        for (const auto& [name, value] : options) {
            // Skips the name together with its value, so no stray value is left behind as a
            // separate word.
            if (std::find(dropped.begin(), dropped.end(), name) != dropped.end()) continue;
            words.push_back(name);
            words.push_back(value);
        }
        return runWords(words);
    }

    // The pointers in argv borrow from words, which must stay unchanged until the parse returns.
    // No null pointer is added at the end, so the count is the only bound on the array.
    static Run runWords(const std::vector<std::string>& words) {
        std::vector<const char*> argv;
        for (const auto& word : words) argv.push_back(word.c_str());
        std::ostringstream out, err;
        Run result;
        result.line = parseCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // Must stay above the two paths: members are initialised in declaration order, and both paths
    // call dir_.file().
    testsupport::TempDir dir_;
    std::filesystem::path input_ = dir_.file("clip.mp4");
    std::filesystem::path ffmpeg_ = dir_.file("ffmpeg");
};

TEST_F(CommandLineTest, ValidationRefusesTheFirstFaultWithItsExactText) {
    const std::string dims = "Video dimensions must be between 1 and 8192 pixels";
    const std::string rate = "Frame rate must be between 1 and 240 fps";
    const std::string start = "Start time must be non-negative";
    const std::string missing = dir_.file("missing.mp4").string();
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        std::string error;  // empty: accepted
    };
    // Rows sit on both sides of each limit. 4294967295 is the largest 32-bit unsigned value, so it
    // still parses and is refused by the size rule; one more is a usage error in the parser test
    // below. "nan" needs its own rows because every ordered comparison with it is false, so a
    // check such as "below 1 or above 240" would let it through. "-0" is accepted because it is
    // not less than zero.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"--width", "8192"}, {"--height", "8192"}}, ""},
        {{{"--width", "1"}, {"--height", "1"}}, ""},
        {{{"--width", "0"}}, dims},
        {{{"--height", "8193"}}, dims},
        {{{"--width", "4294967295"}}, dims},
        {{{"--fps", "240"}}, ""},
        {{{"--fps", "1"}}, ""},
        {{{"--fps", "0.5"}}, rate},
        {{{"--fps", "240.001"}}, rate},
        {{{"--fps", "inf"}}, rate},
        {{{"--fps", "nan"}}, rate},
        {{{"--start", "-0"}}, ""},
        {{{"--start", "12.5"}}, ""},
        {{{"--start", "-0.001"}}, start},
        {{{"--start", "inf"}}, start},
        {{{"--start", "nan"}}, start},
        {{{"--input", missing}}, "Input video does not exist: " + missing},
        {{{"--input", dir_.path().string()}}, "Input video does not exist: " + dir_.path().string()},
        {{{"--ffmpeg", missing}}, "FFmpeg does not exist: " + missing},
        // Several faults: only the first in the order input, FFmpeg, size, rate, start.
        {{{"--input", missing}, {"--fps", "nan"}}, "Input video does not exist: " + missing},
        {{{"--ffmpeg", missing}, {"--width", "0"}}, "FFmpeg does not exist: " + missing},
        {{{"--width", "0"}, {"--fps", "0"}, {"--start", "-1"}}, dims},
        {{{"--fps", "0"}, {"--start", "-1"}}, rate},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& [name, value] : c.options) label += name + " " + value + " ";
        SCOPED_TRACE(label);
        const Run result = run(c.options);
        EXPECT_EQ(result.out, "");
        if (c.error.empty()) {
            // ASSERT leaves the whole test at the first accepted row that fails, so later rows are
            // then not run; the refused rows use EXPECT and carry on.
            ASSERT_TRUE(result.line.arguments.has_value()) << result.err;
            EXPECT_EQ(result.line.exitStatus, kExitSuccess);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_FALSE(result.line.arguments.has_value());
            EXPECT_EQ(result.line.exitStatus, kExitFailure);
            EXPECT_EQ(result.err, "Error: " + c.error + "\n");
        }
    }
}

TEST_F(CommandLineTest, ParsedValuesAndTheDefaultStart) {
    const Run result = run({{"--start", "-0"}});
    ASSERT_TRUE(result.line.arguments);
    const Arguments& arguments = *result.line.arguments;
    EXPECT_EQ(arguments.input, input_);
    EXPECT_EQ(arguments.ffmpeg, ffmpeg_);
    EXPECT_EQ(arguments.title, "Clip");
    EXPECT_EQ(arguments.width, 320u);
    EXPECT_EQ(arguments.height, 240u);
    EXPECT_EQ(arguments.fps, 30.0);
    // Negative zero compares equal to 0.0, so only the sign bit shows that the parser kept the
    // sign.
    EXPECT_TRUE(std::signbit(arguments.start));

    const Run defaulted = run({});
    ASSERT_TRUE(defaulted.line.arguments);
    EXPECT_EQ(defaulted.line.arguments->start, 0.0);
}

TEST_F(CommandLineTest, ParserRefusalsAreUsageErrors) {
    // These values fail before the range rules are reached: a sign, a fraction, hexadecimal, a
    // leading space, a number too big for 32 bits, plain words, and an unknown option.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"--width", "-5"}},   {{"--width", "abc"}},  {{"--width", "4294967296"}},
        {{"--height", "1.5"}}, {{"--width", "0x10"}}, {{"--width", " 3"}},
        {{"--fps", "fast"}},   {{"--start", "soon"}}, {{"--bogus", "1"}},
    };
    for (const auto& options : cases) {
        SCOPED_TRACE(options.front().first + " " + options.front().second);
        const Run result = run(options);
        EXPECT_EQ(result.line.exitStatus, kExitUsage);
        EXPECT_FALSE(result.line.arguments);
        EXPECT_EQ(result.out, "");
        // The parser's wording is left open here: the text must only be present and lack the
        // "Error: " prefix that validation uses.
        EXPECT_NE(result.err, "");
        EXPECT_EQ(result.err.find("Error: "), std::string::npos) << "not a validation report";
    }
    // A missing required option, and a required option without its value.
    EXPECT_EQ(run({}, {"--title"}).line.exitStatus, kExitUsage);
    EXPECT_EQ(runWords({"kiv-native-player", "--fps"}).line.exitStatus, kExitUsage);
}

TEST_F(CommandLineTest, HelpAndVersionGoToStandardOutputAndSucceed) {
    for (const std::string flag : {"--help", "-h"}) {
        // No required option is given, so the flag has to be answered before missing options are
        // refused.
        const Run help = runWords({"kiv-native-player", flag});
        EXPECT_EQ(help.line.exitStatus, kExitSuccess);
        EXPECT_FALSE(help.line.arguments);
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find("KIV Works native GPU preview player"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("kiv-native-player"), std::string::npos);
        for (const std::string value : {"INPUT", "FFMPEG", "TITLE", "WIDTH", "HEIGHT", "FPS", "START=0"}) {
            EXPECT_NE(help.out.find(value), std::string::npos) << value;
        }
    }
    for (const std::string flag : {"--version", "-V"}) {
        const Run version = runWords({"kiv-native-player", flag});
        EXPECT_EQ(version.line.exitStatus, kExitSuccess);
        EXPECT_EQ(version.err, "");
        EXPECT_NE(version.out.find("0.1.0"), std::string::npos) << version.out;
    }
}

// The layout depends on the number of causes: none gives just the message line, one is indented
// without a number, and two or more are numbered from 0.
TEST(ErrorReportTest, CausesFollowTheMessage) {
    EXPECT_EQ(formatErrorReport({"Start time must be non-negative", {}}),
              "Error: Start time must be non-negative\n");
    EXPECT_EQ(formatErrorReport({"Could not launch FFmpeg", {"No such file or directory."}}),
              "Error: Could not launch FFmpeg\n\nCaused by:\n    No such file or directory.\n");
    EXPECT_EQ(formatErrorReport({"Top", {"middle", "bottom"}}),
              "Error: Top\n\nCaused by:\n    0: middle\n    1: bottom\n");
}

}  // namespace
}  // namespace kiv::player
