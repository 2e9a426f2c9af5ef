/*
 * Checks how parseAction turns command-line words into one typed request, or into an error with an
 * exact sentence and kind. The tests are mostly tables: a loop sends each row through parseAction
 * and describe puts the row's words into the failure message. The CommandLine fixture first moves
 * the process into a temporary folder, because the expected paths are absolute and built from the
 * current folder. Refusals holds the rejected command lines and Actions the accepted ones, while
 * the models folder has its own test because it needs real files and is the path that gets
 * normalised.
 */
#include "kiv/cutout/cutout_action.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kiv/foundation/base64.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using Kind = CutoutError::Kind;

// Each test runs in a fresh current folder, so relative paths have a known meaning.
class CommandLine : public ::testing::Test {
  protected:
    // The old folder must be read before the change, or TearDown has nowhere to return to. cwd_ is
    // read back instead of copied from dir_, since the temporary path may run through a symbolic
    // link and the system then reports the resolved spelling, which is the one the expected paths
    // need.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        cwd_ = fs::current_path();
    }
    // The current folder belongs to the whole process, so leaving it changed would affect later
    // tests. This runs before the members are destroyed, so the process is out of the temporary
    // folder when dir_ goes.
    void TearDown() override { fs::current_path(previous_); }

    // Joins without normalising: at("../out") keeps its dots and equals only a path with the same
    // elements.
    fs::path at(const std::string& relative) const { return cwd_ / relative; }

    testsupport::TempDir dir_;
    fs::path previous_;
    fs::path cwd_;
};

struct Refusal {
    Words words;
    std::string message;
    // Rows that leave this out expect a usage error. The rows that name Kind::failed concern the
    // output format and the corrections payload or file.
    Kind kind = Kind::usage;
};

// Quotes each word so that empty words and blanks stay visible: {"--choke", " 0.1"} prints as
// ["--choke" " 0.1" ].
std::string describe(const Words& words) {
    std::string text = "[";
    for (const auto& word : words) text += "\"" + word + "\" ";
    return text + "]";
}

TEST_F(CommandLine, Refusals) {
    // Several rows fix the order of the checks. A missing movie is reported before the command
    // word is judged, so "nonsense" alone asks for an input movie and only with a path gets the
    // sentence about render. A missing value is noticed before an unknown name: "--bogus" at the
    // end needs a value, "--bogus 1" is unknown. The range is refused whichever of --from and --to
    // comes first. 9223372036854775808 is one more than a signed 64-bit integer can hold.
    const Refusal cases[] = {
        {{}, kCutoutUsage},
        {{"capabilities"}, "An input movie is required."},
        {{"nonsense"}, "An input movie is required."},
        {{"bake"}, "An input movie is required."},
        {{"bake", "in.mov"}, "Bake requires an output directory."},
        {{"capabilities", "a", "b"}, "Capabilities accepts one input movie."},
        {{"validate", "a", "--json"}, "Validate accepts one input movie."},
        {{"nonsense", "a", "b"}, "Render requires input and output movie paths."},
        {{"nonsense", "a"}, "Render requires input and output movie paths."},
        {{"Render", "a", "b"}, "Render requires input and output movie paths."},
        {{"render", "a"}, "Render requires input and output movie paths."},
        {{"estimate", "in.mov", "x.mov"}, "x.mov needs a value."},
        {{"estimate", "in.mov", "--bogus"}, "--bogus needs a value."},
        {{"estimate", "in.mov", "--bogus", "1"}, "Unknown option: --bogus"},
        {{"render", "a", "b", "--json", "1"}, "Unknown option: --json"},
        {{"render", "a", "b", "--json"}, "--json needs a value."},
        {{"render", "a", "b", "--from", "1"}, "Unknown option: --from"},
        {{"render", "a", "b", "--corrections", "W10"}, "Unknown option: --corrections"},
        {{"render", "a", "b", "--frames", "0"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "1.5"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "-0"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "three"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "+"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "+-3"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", " 3"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "9223372036854775808"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--frames", "99999999999999999999999"}, "--frames needs a positive integer."},
        {{"render", "a", "b", "--choke", "0.3"}, "--choke must be between -0.25 and 0.25."},
        {{"render", "a", "b", "--choke", "nan"}, "--choke must be between -0.25 and 0.25."},
        {{"render", "a", "b", "--choke", ""}, "--choke must be between -0.25 and 0.25."},
        {{"render", "a", "b", "--choke", " 0.1"}, "--choke must be between -0.25 and 0.25."},
        {{"render", "a", "b", "--choke", "0.1x"}, "--choke must be between -0.25 and 0.25."},
        {{"render", "a", "b", "--choke", "0,1"}, "--choke must be between -0.25 and 0.25."},
        {{"estimate", "in.mov", "--choke", "nan"}, "--choke must be between -0.25 and 0.25."},
        {{"render", "a", "b", "--model", ""}, "--model needs a model identifier."},
        {{"render", "a", "b", "--model"}, "--model needs a value."},
        {{"bake", "a", "out", "--from", "-1"}, "--from needs a valid number of seconds."},
        {{"bake", "a", "out", "--from", "inf"}, "--from needs a valid number of seconds."},
        {{"bake", "a", "out", "--to", "0"}, "--to needs a valid number of seconds."},
        {{"bake", "a", "out", "--to", "inf"}, "--to needs a valid number of seconds."},
        {{"bake", "a", "out", "--to", "nan"}, "--to needs a valid number of seconds."},
        {{"bake", "a", "out", "--to", "2", "--from", "3"}, "--to must be greater than --from."},
        {{"bake", "a", "out", "--from", "3", "--to", "2"}, "--to must be greater than --from."},
        {{"estimate", "a", "--from", "2", "--to", "2"}, "--to must be greater than --from."},
        {{"bake", "a", "out", "--format", "prores"},
         "KIVCutout writes only native HEVC with alpha.",
         Kind::failed},
        {{"bake", "a", "out", "--corrections", "W1 0"},
         "--corrections is not valid base64url data.",
         Kind::failed},
        {{"bake", "a", "out", "--corrections", "@missing.txt"},
         "The corrections file cannot be read: missing.txt.",
         Kind::failed},
        // The first failing word ends parsing.
        {{"bake", "a", "out", "--choke", "1", "--format", "prores"},
         "--choke must be between -0.25 and 0.25."},
        {{"bake", "a", "out", "--format", "prores", "--choke", "1"},
         "KIVCutout writes only native HEVC with alpha.",
         Kind::failed},
    };
    for (const Refusal& c : cases) {
        auto action = parseAction(c.words, "auto");
        // Stops at the first row that is accepted, because the lines below read error(), which
        // only a failed result has. A wrong sentence or kind lets the remaining rows run.
        ASSERT_FALSE(action) << describe(c.words);
        EXPECT_EQ(action.error().errorDescription(), c.message) << describe(c.words);
        EXPECT_EQ(action.error().kind(), c.kind) << describe(c.words);
    }
}

TEST_F(CommandLine, ModelsDirectoryIsNormalisedAndMustExist) {
    fs::create_directory(at("models"));
    // The temporary stream closes at the end of this statement, so the file exists before any word
    // is parsed.
    std::ofstream(at("plain-file")) << "x";

    // The expected sentence names the absolute folder without "a/..", so the path is made absolute
    // and normalised before it is reported.
    auto missing = parseAction({"render", "a", "b", "--models-directory", "a/../missing"}, "auto");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              CutoutError::failed("The model directory does not exist: " + at("missing").string()));

    // No folder "x" exists, so "./x/../models/" can be found only if the dots are removed as text
    // before the disk is asked. The trailing slash has to go too, since at("models") has none.
    const std::pair<std::string, fs::path> found[] = {
        {"models", at("models")},
        {"./x/../models/", at("models")},
        {at("models").string(), at("models")},
        {"plain-file", at("plain-file")},  // only existence is asked for
    };
    for (const auto& [word, folder] : found) {
        auto action = parseAction({"estimate", "in.mov", "--models-directory", word}, "rvm");
        // The streamed error() is evaluated only when the assertion fails, so a successful result
        // is not asked for its error.
        ASSERT_TRUE(action) << word << ": " << action.error().errorDescription();
        EXPECT_EQ(std::get<EstimateRequest>(*action).modelDirectory, folder) << word;
        // Path equality compares element by element and overlooks doubled separators; comparing
        // the strings fixes the exact spelling.
        EXPECT_EQ(std::get<EstimateRequest>(*action).modelDirectory->string(), folder.string()) << word;
    }
}

TEST_F(CommandLine, Actions) {
    fs::create_directory(at("models"));
    const std::string empty = foundation::base64Encode(std::string_view("[]"));
    const std::string oneStroke = foundation::base64Encode(
        std::string_view(R"([{"mode":"erase","radius":0.2,"softness":0,"points":[{"x":0,"y":1}]}])"));
    const std::vector<CorrectionStroke> strokes{{CorrectionMode::erase, 0.2f, 0, {{0, 1}}, std::nullopt}};

    struct Case {
        Words words;
        CutoutAction action;
    };
    // Empty braces stand for options that were not given, and 0.12f is the choke expected without
    // --choke. Numbers may carry a sign or an exponent: "+3" gives 3, "1e1" gives 10, and "-0" is
    // accepted as a start of 0. In the last row the largest signed 64-bit value is accepted and
    // then replaced by "007", read as 7. For bake and estimate --json takes no value and leaves no
    // trace in the request, while after render's --model it is simply the model's name.
    const Case cases[] = {
        {{"bake", "in.mov", "out"}, BakeRequest{at("in.mov"), at("out"), {}, {}, 0.12f, {}, "auto", {}}},
        {{"bake", "/abs/in.mov", "../out", "--json", "--from", "-0", "--to", "2.5", "--choke", "-0.25",
          "--model", "rvm", "--format", "hevc-alpha", "--corrections", oneStroke, "--models-directory",
          "models"},
         BakeRequest{"/abs/in.mov", at("../out"), 0.0, 2.5, -0.25f, strokes, "rvm", at("models")}},
        // A later occurrence replaces an earlier one, corrections included.
        {{"bake", "in.mov", "out", "--corrections", oneStroke, "--corrections", empty, "--model", "a",
          "--model", "b"},
         BakeRequest{at("in.mov"), at("out"), {}, {}, 0.12f, {}, "b", {}}},
        {{"bake", "in.mov", "out", "--from", "+3", "--to", "1e1"},
         BakeRequest{at("in.mov"), at("out"), 3.0, 10.0, 0.12f, {}, "auto", {}}},
        {{"bake", "in.mov", "out", "--to", "0.5"},
         BakeRequest{at("in.mov"), at("out"), {}, 0.5, 0.12f, {}, "auto", {}}},
        {{"estimate", "in.mov", "--json"}, EstimateRequest{at("in.mov"), {}, {}, "auto", {}}},
        // The choke and corrections of an estimate are checked and dropped.
        {{"estimate", "in.mov", "--choke", "0.2", "--corrections", oneStroke, "--from", "1"},
         EstimateRequest{at("in.mov"), 1.0, {}, "auto", {}}},
        {{"capabilities", "movie.mov"}, CapabilitiesCommand{at("movie.mov")}},
        {{"validate", "/tmp/x/../out.mov"}, ValidateCommand{"/tmp/x/../out.mov"}},
        // Words after the command word are positionals whatever they look like.
        {{"validate", "--json"}, ValidateCommand{at("--json")}},
        {{"render", "a.mov", "b.mov"},
         CutoutRequest{at("a.mov"), at("b.mov"), {}, 0.12f, {}, {}, {}, "auto", {}}},
        {{"render", "a/../a.mov", "b.mov", "--frames", "+3", "--choke", "0.25", "--model", "--json"},
         CutoutRequest{at("a/../a.mov"), at("b.mov"), 3, 0.25f, {}, {}, {}, "--json", {}}},
        {{"render", "a.mov", "b.mov", "--frames", "9223372036854775807", "--frames", "007"},
         CutoutRequest{at("a.mov"), at("b.mov"), 7, 0.12f, {}, {}, {}, "auto", {}}},
    };
    for (const Case& c : cases) {
        auto action = parseAction(c.words, "auto");
        ASSERT_TRUE(action) << describe(c.words) << ": " << action.error().errorDescription();
        // Compares the kind of request as well as its fields, so an estimate cannot pass for a
        // bake.
        EXPECT_EQ(*action, c.action) << describe(c.words);
    }
    // Relative paths are joined as typed, not normalised.
    auto render = parseAction({"render", "a/../a.mov", "b.mov"}, "auto");
    ASSERT_TRUE(render);
    // Compares text put together without at(), so the check does not rest on the same path joining
    // as the table above.
    EXPECT_EQ(std::get<CutoutRequest>(*render).input.string(), cwd_.string() + "/a/../a.mov");
}

}  // namespace
}  // namespace kiv::cutout
