// KIVCutout run as the host runs it: a child process with arguments, its two output streams read
// whole, its exit status checked. Subject lifting uses the deterministic segmenter.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/base64.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutoutcore {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using Environment = std::vector<std::pair<std::string, std::string>>;

const Environment kDeterministic{{"KIV_TEST_SEGMENTER", "deterministic"}};
const std::string kUsage =
    "Usage: KIVCutout bake INPUT OUTPUT_DIR | estimate INPUT | capabilities INPUT | validate INPUT | render "
    "INPUT OUTPUT";

using ts::ProgramRun;

ProgramRun runProgram(const std::string& program, std::vector<std::string> arguments,
                      Environment environment = {}, std::optional<fs::path> folder = std::nullopt) {
    // The program's path goes in front because the list becomes the child's whole argument vector;
    // callers pass only what follows it.
    arguments.insert(arguments.begin(), program);
    return ts::runProgram(arguments, std::move(environment), std::move(folder));
}

// An environment given here replaces the default instead of adding to it, so a case that sets
// another switch must name the segmenter again if it needs it.
ProgramRun cutout(std::vector<std::string> arguments, Environment environment = kDeterministic) {
    return runProgram(KIV_CUTOUT_PROGRAM, std::move(arguments), std::move(environment));
}

struct Clip {
    ts::TempDir dir;
    fs::path movie;
};

const Clip& clip() {
    // Made on first use and shared by the tests of this process, so no test may change the movie.
    // Its 0.4 seconds come to the 12 frames that the render test expects, at 30 frames a second.
    static const std::unique_ptr<Clip> kMade = [] {
        auto c = std::make_unique<Clip>();
        c->movie = ts::makeClip(c->dir.file("in.mov"), ts::quickClip(96, 64, 0.4));
        return c;
    }();
    return *kMade;
}

// The keys of the top level of a pretty-printed object, in printed order.
std::vector<std::string> topLevelKeys(const std::string& text) {
    std::vector<std::string> keys;
    size_t at = 0;
    // A top-level key follows a line feed, exactly two spaces and a quote; deeper keys are
    // indented further and do not match. Stepping over those 4 characters lands on the key's first
    // letter, and the text up to the next quote is the key.
    while ((at = text.find("\n  \"", at)) != std::string::npos) {
        at += 4;
        keys.push_back(text.substr(at, text.find('"', at) - at));
    }
    return keys;
}

TEST(CutoutProgram, RefusalsEndInOneErrorLine) {
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::string out;
        std::string err;
    };
    const std::string in = clip().movie.string();
    // Only the bake cases expect a JSON error line on standard output; the others leave it empty
    // and report on standard error alone. The messages also fix the order of the checks: an
    // unknown option is reported although x.mov is never made, and the missing compute device is
    // reported rather than missing.mov.
    const std::vector<Case> cases{
        {{}, {}, "", "KIVCutout: " + kUsage + "\n"},
        {{"bake", "x.mov", "Out", "--bogus", "1"},
         {},
         "{\"type\":\"error\",\"message\":\"Unknown option: --bogus\"}\n",
         "KIVCutout: Unknown option: --bogus\n"},
        {{"render", "x.mov", "out.mov", "--bogus", "1"}, {}, "", "KIVCutout: Unknown option: --bogus\n"},
        {{"bake"},
         {},
         "{\"type\":\"error\",\"message\":\"An input movie is required.\"}\n",
         "KIVCutout: An input movie is required.\n"},
        {{"validate", "missing.mov"},
         {{"KIV_TEST_NO_COMPUTE_DEVICE", "1"}},
         "",
         "KIVCutout: Metal is unavailable.\n"},
        {{"render", in, "never.mov", "--model", "rvm"},
         kDeterministic,
         "",
         "KIVCutout: KIVCutout does not include the rvm masker.\n"},
        {{"capabilities", in},
         {{"KIV_TEST_SEGMENTER", "deterministic"}, {"KIV_TEST_ALPHA_ENCODER", "refuse"}},
         "",
         "KIVCutout: Hardware HEVC-with-alpha encoder creation failed with OSStatus -12902.\n"},
        {{"capabilities", in},
         {{"KIV_TEST_SEGMENTER", "deterministic"}, {"KIV_TEST_ALPHA_ENCODER", "no-hardware"}},
         "",
         "KIVCutout: The HEVC-with-alpha encoder did not report hardware acceleration.\n"},
        {{"capabilities", in},
         {{"KIV_TEST_SEGMENTER", "deterministic"}, {"KIV_TEST_NO_COMPUTE_DEVICE", "1"}},
         "",
         "KIVCutout: Metal is unavailable.\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = cutout(c.arguments, c.environment);
        // Names the command in the failures below. The first case has no arguments, and front() on
        // an empty vector is undefined, so it gets a label of its own.
        SCOPED_TRACE(c.arguments.empty() ? "(no arguments)" : c.arguments.front());
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(CutoutProgram, RenderPrintsOneSortedReportAndTheMovieValidates) {
    ts::TempDir dir;
    const fs::path output = dir.file("out.mov");
    const ProgramRun run = cutout({"render", clip().movie.string(), output.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Checked before parsing, because the parser throws on text that is not JSON, which would hide
    // what the program printed.
    ASSERT_TRUE(run.out.starts_with("{\n") && run.out.ends_with("\n}\n")) << run.out;
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["frames"], 12);
    // Parsing undoes the escaping of the slashes, so the value equals the plain path here, while
    // the raw text must not contain it.
    EXPECT_EQ(report["output"], output.string());
    // Every "/" of a path is escaped in the printed text.
    EXPECT_NE(run.out.find("\"output\" : \"" + std::string("\\/")), std::string::npos);
    // A path such as /a/b is printed as \/a\/b, so finding the plain spelling would mean that some
    // slash was left unescaped.
    EXPECT_EQ(run.out.find(output.string()), std::string::npos);
    // The order has to be read from the printed text, because nlohmann::json sorts the keys of an
    // object itself and would hide a wrong order.
    const std::vector<std::string> keys = topLevelKeys(run.out);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The parsed object holds each key once, so a key printed twice, or one that the text scan
    // missed, makes the two counts differ.
    EXPECT_EQ(keys.size(), report.size());

    // A second process reads the movie back, so the frame count is confirmed from the file and not
    // only from the renderer's own report.
    const ProgramRun validated = cutout({"validate", output.string()});
    ASSERT_EQ(validated.code, 0) << validated.err;
    const auto validation = nlohmann::json::parse(validated.out);
    EXPECT_EQ(validation["codec"], "ap4h");
    EXPECT_EQ(validation["containsAlpha"], true);
    EXPECT_EQ(validation["decodedFrameCount"], 12);
    EXPECT_EQ(validated.err, "");
}

TEST(CutoutProgram, CapabilitiesReportTheProbedHardware) {
    const ProgramRun run = cutout({"capabilities", clip().movie.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto evidence = nlohmann::json::parse(run.out);
    EXPECT_EQ(evidence["sourceCodec"], "avc1");
    EXPECT_EQ(evidence["decoderCapability"], true);
    EXPECT_EQ(evidence["decoderSessionUsingHardware"], true);
    EXPECT_EQ(evidence["alphaEncoderSessionUsingHardware"], true);
    EXPECT_EQ(evidence["metalDevice"], "CPU compute device");
    // Compares the whole object, so an additional masker entry fails the test as well as a wrong
    // device name.
    EXPECT_EQ(evidence["maskerComputeDevices"], nlohmann::json({{"segmentation", "CPU compute device"}}));
}

// Strokes whose payload is at least 200 KiB: more than one argument of a started program may hold.
std::string largeCorrections() {
    nlohmann::json strokes = nlohmann::json::array();
    std::string payload;
    // Adds one stroke of 4000 points at a time and encodes the whole list again, until the text
    // reaches 200 * 1024 = 204800 characters. Linux allows 131072 bytes for a single argument with
    // 4 KiB pages, so the result is well above that limit.
    while (payload.size() < 200 * 1024) {
        nlohmann::json points = nlohmann::json::array();
        // The x values run from 0.25 to 0.25 + 3999 * 0.00001 = 0.28999, so every point stays
        // inside the range from 0 to 1.
        for (int i = 0; i < 4000; ++i) points.push_back({{"x", 0.25 + i * 1e-5}, {"y", 0.75}});
        strokes.push_back({{"mode", "restore"}, {"radius", 0.05}, {"softness", 0.5}, {"points", points}});
        payload = foundation::base64Encode(strokes.dump(), foundation::Base64Alphabet::url, false);
    }
    return payload;
}

TEST(CutoutProgram, LargeCorrectionsTravelInAFile) {
    ts::TempDir dir;
    const std::string payload = largeCorrections();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is started to read it.
    std::ofstream(dir.file("strokes.txt")) << payload;
    const ProgramRun run = cutout({"bake", clip().movie.string(), dir.file("Out").string(), "--corrections",
                                   "@" + dir.file("strokes.txt").string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("{\"type\":\"done\""), std::string::npos) << run.out;

    // The same payload as a plain argument has to fail when the process is started, so the spawn
    // result itself is checked and there is no exit status to read.
    auto inline_ = foundation::spawnProcess({.argv = {KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(),
                                                      dir.file("Inline").string(), "--corrections", payload},
                                             .stdoutMode = foundation::StdioMode::null,
                                             .stderrMode = foundation::StdioMode::null,
                                             .workingDirectory = std::nullopt,
                                             .extraEnvironment = {}});
    EXPECT_FALSE(inline_.ok());
}

TEST(CutoutProgram, ABakeWhoseReaderLeavesFailsAndLeavesNoStagingFolder) {
    ts::TempDir dir;
    // The bake must still have lines to write after its reader has gone, so this clip is ten times
    // as long as the shared one and has larger pictures.
    const fs::path movie = ts::makeClip(dir.file("long.mov"), ts::quickClip(640, 360, 4.0));
    auto child = foundation::spawnProcess(
        {.argv = {KIV_CUTOUT_PROGRAM, "bake", movie.string(), dir.file("Out").string()},
         .stdinMode = foundation::StdioMode::null,
         .stdoutMode = foundation::StdioMode::pipe,
         .stderrMode = foundation::StdioMode::pipe,
         .workingDirectory = std::nullopt,
         .extraEnvironment = kDeterministic});
    ASSERT_TRUE(child.ok());
    // Reading one byte at a time stops right after the first line feed and takes nothing of the
    // later lines out of the pipe.
    std::string first;
    char c = 0;
    while (::read(child->stdoutPipe().get(), &c, 1) == 1 && c != '\n') first += c;
    EXPECT_TRUE(first.starts_with("{\"type\":\"start\"")) << first;
    // Closing the only reading end makes the child's next write to standard output fail.
    child->stdoutPipe().reset();
    std::string err;
    char chunk[4096];
    // Standard error is read to its end before wait(), since a child blocked on a full pipe would
    // never exit.
    for (ssize_t n; (n = ::read(child->stderrPipe().get(), chunk, sizeof chunk)) > 0;) err.append(chunk, size_t(n));
    const foundation::ExitStatus status = child->wait();
    // A write to a pipe without a reader raises SIGPIPE, which ends a process by default. The test
    // wants an ordinary exit with status 1 and an error line instead.
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_TRUE(err.starts_with("KIVCutout: The progress line could not be written: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The iterator also returns names that begin with a dot, so a hidden staging folder would be
    // seen here, as would a finished Out folder.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "long.mov") << "left behind: " << entry.path();
}

}  // namespace
}  // namespace kiv::cutoutcore
