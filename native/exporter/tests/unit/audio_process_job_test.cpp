/*
 * Checks how a wire request becomes an AudioProcessJob: which requests are refused, with which
 * message, and what an accepted job holds. fromWire stops at the first fault, so the order of its
 * checks is part of what callers see. Most cases use paths that the tests never create; only the
 * last test works on real files, because links cannot be told from the path text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/exporter/audio/audio_process_job.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;

// The defaults leave chain and channels absent, which is different from an empty chain or a count
// of 0.
WireAudioProcess wire(std::string input, std::string output,
                      std::optional<std::vector<WireEffect>> chain = {},
                      std::optional<int64_t> channels = {}) {
    return WireAudioProcess{std::move(input), std::move(output), std::move(chain), channels};
}

const WireEffect kGood{"aufx/abcd/efgh", std::nullopt};
// Only two of the three parts of a key, so it fails on its form alone.
const WireEffect kBad{"aufx/abcd", std::nullopt};

// Several cases carry two faults at once, and the expected message shows which check runs first.
TEST(AudioProcessJobTest, ChecksRunInTheirOrder) {
    struct Case {
        const char* what;
        WireAudioProcess wire;
        std::string message;
    };
    // The order is input path, output path, extension, same file, chain length, effect keys,
    // channels. For example, 33 bad effects are reported as too many and not as bad, and /a/in.mov
    // as its own output fails on the extension first.
    const std::vector<Case> cases = {
        {"relative input", wire("in.wav", "relative.wav"), "input must be an absolute path."},
        {"bad output and bad effect", wire("/a/in.mov", "out.wav", std::vector{kBad}),
         "output must be an absolute path."},
        {"root output", wire("/a/in.mov", "/"), "output must name a file, not the root folder."},
        {".wave", wire("/a/in.mov", "/a/out.wave"), "output must be a .wav file."},
        {".wav.tmp", wire("/a/in.mov", "/a/out.wav.tmp"), "output must be a .wav file."},
        {"no extension", wire("/a/in.mov", "/a/out"), "output must be a .wav file."},
        {"same non-wav file", wire("/a/in.mov", "/a/in.mov"), "output must be a .wav file."},
        {"same wav file", wire("/a/in.wav", "/a/./b/../in.wav"), "output must not be the input file."},
        {"33 effects, all bad", wire("/a/in.mov", "/a/out.wav", std::vector<WireEffect>(33, kBad)),
         "chain can hold at most 32 effects."},
        {"third effect bad", wire("/a/in.mov", "/a/out.wav", std::vector{kGood, kGood, kBad, kBad}),
         "chain[2].key \"aufx/abcd\" is not three four-character codes, type/subtype/manufacturer, like "
         "\"aufx/nbeq/appl\"."},
        {"bad effect before bad channels", wire("/a/in.mov", "/a/out.wav", std::vector{kBad}, 0),
         "chain[0].key \"aufx/abcd\" is not three four-character codes, type/subtype/manufacturer, like "
         "\"aufx/nbeq/appl\"."},
        {"channels 0", wire("/a/in.mov", "/a/out.wav", {}, 0), "channels must be between 1 and 8 (got 0)."},
        {"channels 9", wire("/a/in.mov", "/a/out.wav", {}, 9), "channels must be between 1 and 8 (got 9)."},
    };
    for (const auto& c : cases) {
        auto job = AudioProcessJob::fromWire(c.wire);
        // Stops the test here, because the next line reads the error of a job that must have
        // failed.
        ASSERT_FALSE(job.ok()) << c.what;
        EXPECT_EQ(job.error().message, c.message) << c.what;
    }
}

TEST(AudioProcessJobTest, AcceptsWhatThePartAllows) {
    // Sits at both upper limits, 32 effects and 8 channels. The extension matches in any letter
    // case, and the ".." is resolved in the stored path.
    auto upper = AudioProcessJob::fromWire(
        wire("/a/b/../in.mov", "/a/OUT.WAV", std::vector<WireEffect>(32, kGood), 8));
    ASSERT_TRUE(upper.ok()) << upper.error().message;
    EXPECT_EQ(upper->input, fs::path("/a/in.mov"));
    EXPECT_EQ(upper->output, fs::path("/a/OUT.WAV"));
    EXPECT_EQ(upper->chain.size(), 32u);
    EXPECT_EQ(upper->channels, 8);

    // An absent chain and an empty one give the same job: no effects, and no channel count unless
    // one was asked for.
    for (auto chain : {std::optional<std::vector<WireEffect>>{},
                       std::optional<std::vector<WireEffect>>{std::vector<WireEffect>{}}}) {
        auto job = AudioProcessJob::fromWire(wire("/a/in.wav", "/a/out.wav", chain));
        ASSERT_TRUE(job.ok());
        EXPECT_TRUE(job->chain.empty());
        EXPECT_FALSE(job->channels.has_value());
    }

    // One channel is the lower limit. The two different keys show that the chain keeps the order
    // of the request.
    auto ordered = AudioProcessJob::fromWire(
        wire("/a/in.wav", "/a/out.wav",
             std::vector<WireEffect>{{"aufx/one_/mkr_", {}}, {"aumf/two_/mkr_", {}}}, 1));
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(ordered->chain[0].key.description(), "aufx/one_/mkr_");
    EXPECT_EQ(ordered->chain[1].key.description(), "aumf/two_/mkr_");
}

// Two names of one file count as the input too: the finished file is renamed over the output's
// name, which through a linked folder is the input's own entry.
TEST(AudioProcessJobTest, TwoNamesOfOneFileAreTheInput) {
    testsupport::TempDir dir;
    const fs::path input = dir.file("in.wav");
    // The file has to exist before the hard link below can be made to it.
    std::ofstream(input) << "RIFF";
    // The link points at the folder that holds it, so linked/in.wav leads back to in.wav itself.
    fs::create_directory_symlink(dir.path(), dir.file("linked"));
    fs::create_hard_link(input, dir.file("second.wav"));

    // Neither path has the same text as the input even after cleaning up, so only a comparison of
    // the files on disk can find the match.
    for (const fs::path& output : {dir.file("linked") / "in.wav", dir.file("second.wav")}) {
        auto job = AudioProcessJob::fromWire(wire(input.string(), output.string()));
        ASSERT_FALSE(job.ok()) << output;
        EXPECT_EQ(job.error().message, "output must not be the input file.");
    }
    // An output that does not exist yet, in the same folder as the input, is the normal case and
    // must pass the comparison.
    auto other = AudioProcessJob::fromWire(wire(input.string(), dir.file("other.wav").string()));
    EXPECT_TRUE(other.ok());
}

}  // namespace
}  // namespace kiv::exporter
