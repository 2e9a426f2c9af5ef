// KIVRVM installed as it ships: the program with its "models" folder beside it, started from
// another folder, as the host starts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/ntfs_disk.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::rvm {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;

using ts::ProgramRun;

// The program copied into <root>/bin, with the synthetic bundles as its models when asked.
struct Installation {
    ts::TempDir root;
    fs::path program;
    fs::path clip;

    explicit Installation(bool withModels) {
        fs::create_directories(root.file("bin"));
        fs::create_directories(root.file("elsewhere"));
        program = root.file("bin") / "KIVRVM";
        fs::copy_file(KIV_RVM_PROGRAM, program);
        if (withModels)
            fs::copy(ml::testing::syntheticBundles() / "models", root.file("bin") / "models",
                     fs::copy_options::recursive);
        clip = ts::makeClip(root.file("in.mov"), ts::quickClip(96, 64, 0.2));
    }

    ProgramRun run(std::vector<std::string> arguments,
                   std::vector<std::pair<std::string, std::string>> environment = {}) const {
        arguments.insert(arguments.begin(), program.string());
        return ts::runProgram(arguments, std::move(environment), root.file("elsewhere"));
    }
};

TEST(RVMProgram, UsesTheModelsBesideItself) {
    const Installation installed(true);
    const ProgramRun capabilities = installed.run({"capabilities", installed.clip.string()});
    ASSERT_EQ(capabilities.code, 0) << capabilities.err;
    EXPECT_EQ(nlohmann::json::parse(capabilities.out)["maskerComputeDevices"],
              nlohmann::json({{"gpuOperations", "14"}, {"inference", "CPU compute device"}}));

    const fs::path output = installed.root.file("out.mov");
    const ProgramRun render = installed.run({"render", installed.clip.string(), output.string()});
    ASSERT_EQ(render.code, 0) << render.err;
    EXPECT_EQ(nlohmann::json::parse(render.out)["frames"], 6);
    const ProgramRun validate = installed.run({"validate", output.string()});
    ASSERT_EQ(validate.code, 0) << validate.err;
    EXPECT_EQ(nlohmann::json::parse(validate.out)["decodedFrameCount"], 6);

    // "auto" runs the same network and keeps its own name.
    const ProgramRun bake = installed.run(
        {"bake", installed.clip.string(), installed.root.file("Out").string(), "--model", "auto"});
    ASSERT_EQ(bake.code, 0) << bake.err;
    EXPECT_TRUE(bake.out.starts_with("{\"type\":\"start\",\"model\":\"auto\"")) << bake.out;
    EXPECT_NE(bake.out.find("{\"type\":\"done\""), std::string::npos) << bake.out;
}

// A staging folder another process swaps for a link to its own folder the moment it is made: the bake
// fails naming its output and writes nothing into that folder.
TEST(RVMProgram, ABakeWhoseStagingFolderIsSwappedForALinkWritesNothingThroughIt) {
    const Installation installed(true);
    const fs::path victim = installed.root.file("victim");
    fs::create_directories(victim);
    const fs::path output = installed.root.file("out") / "B";
    fs::create_directories(output.parent_path());
    const ProgramRun bake = installed.run({"bake", installed.clip.string(), output.string()},
                                          ts::swappingMadeFolders(".*.staging", victim));
    EXPECT_EQ(bake.code, 1) << bake.out;
    EXPECT_EQ(bake.err, "KIVRVM: The folder \"" + output.string() +
                            "\" could not be created: another process replaced its staging folder.\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
    EXPECT_TRUE(fs::is_empty(victim));
}

// An NTFS partition from the mount table, mounted by root with ntfs-3g's defaults (every entry made
// there root's): another user bakes onto it, and OUTPUT_DIR holds the movie and the manifest alone.
TEST(RVMProgram, ABakeOntoAnNtfsDiskOfRootsByAnotherUserLeavesOnlyItsFolder) {
    const ts::NtfsDisk disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const Installation installed(true);
    const fs::path out = disk.folder() / "B";
    std::vector<std::string> words = disk.launcher();
    const std::vector<std::string> another = ts::asAnotherUser();
    words.insert(words.end(), another.begin(), another.end());
    words.insert(words.end(), {installed.program.string(), "bake", installed.clip.string(), out.string()});
    const ProgramRun bake = ts::runProgram(words, {}, installed.root.file("elsewhere"));
    ASSERT_EQ(bake.code, 0) << bake.err;
    EXPECT_NE(bake.out.find("{\"type\":\"done\""), std::string::npos) << bake.out;
    const ProgramRun listed = disk.run({"ls", "-A", disk.folder().string(), out.string()});
    EXPECT_EQ(listed.out,
              disk.folder().string() + ":\nB\n\n" + out.string() + ":\nin.bgremove.json\nin.cutout.mov\n")
        << listed.err;
}

TEST(RVMProgram, RefusalsNameTheProgram) {
    const Installation installed(false);
    const ProgramRun bare = installed.run({});
    EXPECT_EQ(bare.code, 1);
    EXPECT_EQ(bare.out, "");
    EXPECT_EQ(
        bare.err,
        "KIVRVM: Usage: KIVCutout bake INPUT OUTPUT_DIR | estimate INPUT | capabilities INPUT | validate "
        "INPUT | render INPUT OUTPUT\n");

    const ProgramRun vision =
        installed.run({"render", installed.clip.string(), "out.mov", "--model", "vision"});
    EXPECT_EQ(vision.code, 1);
    EXPECT_EQ(vision.err, "KIVRVM: KIVRVM only supports the RVM people-matting model.\n");

    const ProgramRun missing = installed.run({"capabilities", installed.clip.string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(
        missing.err,
        "KIVRVM: The RVM GPU model is missing: rvm-1080.mlmodelc. Install the model before processing.\n");
    EXPECT_FALSE(fs::exists(installed.root.file("elsewhere") / "out.mov"));
}

// FFmpeg's own lines about a damaged picture never reach standard error: a concealed picture leaves
// it empty, a picture with nothing to decode leaves the program's one line.
TEST(RVMProgram, DamagedPicturesLeaveStandardErrorToTheProgram) {
    const Installation installed(true);
    const fs::path larger = ts::makeClip(installed.root.file("larger.mov"), ts::quickClip(320, 240, 0.2));
    struct Case {
        std::string name;
        fs::path movie;
        int code;
        std::string err;
    };
    const std::vector<Case> cases{
        {"concealed damage", ts::damagedPictureCopy(larger, installed.root.file("concealed.mov"), -300, 4), 0,
         ""},
        {"broken picture", ts::damagedPictureCopy(installed.clip, installed.root.file("broken.mov"), 1, 4), 1,
         "KIVRVM: Hardware video decode failed with OSStatus -12909.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun render = installed.run({"render", c.movie.string(), c.name + ".cutout.mov"});
        EXPECT_EQ(render.code, c.code);
        EXPECT_EQ(render.err, c.err);
    }
}

}  // namespace
}  // namespace kiv::rvm
