#include "kiv/cutout/bake_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/cutout/bake_manifest.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {
namespace fs = std::filesystem;
using foundation::MediaTime;
using video_core::CutoutError;

constexpr int64_t kFrames = 3;

// The bake's surroundings: a source file, a pipe for its standard output, a clock standing at a
// known instant, and a render that writes a small file and reports each frame.
class BakeCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        foundation::ignoreSigpipe();
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        input_ = dir_.file("clip.final.mov");
        std::ofstream(input_) << "not decoded here";
        metadata_.width = 320;
        metadata_.height = 240;
        metadata_.frameRate = 30;
        metadata_.frameCount = kFrames;
        metadata_.fromSeconds = 0;
        metadata_.toSeconds = 0.1;
        metadata_.durationSeconds = 0.1;
        metadata_.from = MediaTime::make(0, 30);
        metadata_.to = MediaTime::make(3, 30);
    }
    void TearDown() override {
        closeReader();
        ::close(pipe_[1]);
    }

    void closeReader() {
        if (pipe_[0] >= 0) ::close(pipe_[0]);
        pipe_[0] = -1;
    }

    // What the fake render does before it writes its frames; a failure ends the render.
    std::function<MaskerResult<void>(const CutoutRequest&)> duringRender = [](const CutoutRequest&) {
        return MaskerResult<void>{};
    };

    MaskerResult<void> bake(const std::string& outputDirectory, const std::string& model = "vision") {
        BakeHooks hooks;
        hooks.clock = &clock_;
        hooks.output = pipe_[1];
        hooks.inspect = [this](const EstimateRequest&) -> video_core::CutoutResult<MediaMetadata> {
            return metadata_;
        };
        hooks.render = [this](const CutoutRequest& request,
                              const RenderProgress& progress) -> RenderResult<CutoutReport> {
            rendered_ = request;
            std::ofstream(request.output) << "movie";
            if (auto step = duringRender(request); !step) return step.error();
            for (int64_t frame = 1; frame <= kFrames; ++frame) {
                if (auto line = progress(frame, kFrames); !line) return line.error();
            }
            CutoutReport report;
            report.input = request.input.string();
            report.output = request.output.string();
            report.width = 320;
            report.height = 240;
            report.frames = kFrames;
            report.validation.presentationSeconds = {0, 1.0 / 30, 2.0 / 30};
            report.validation.durationSeconds = {1.0 / 30, 1.0 / 30, 0.034};
            return report;
        };
        BakeCommand command(nullptr, std::move(hooks));
        return command.run({.input = input_, .outputDirectory = dir_.file(outputDirectory), .model = model});
    }

    std::vector<nlohmann::json> lines() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; pipe_[0] >= 0 && (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        std::vector<nlohmann::json> parsed;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            parsed.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        EXPECT_EQ(start, text.size());
        return parsed;
    }

    // Entries of a folder whose names end in ".staging".
    static std::vector<std::string> stagingLeft(const fs::path& folder) {
        std::vector<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".staging")) names.push_back(name);
        }
        return names;
    }

    testsupport::TempDir dir_;
    fs::path input_;
    foundation::VirtualClock clock_{1772357400};
    MediaMetadata metadata_;
    CutoutRequest rendered_;
    int pipe_[2] = {-1, -1};
};

TEST_F(BakeCommandTest, BuildsTheFolderBesideItsPlaceAndMovesItIn) {
    fs::path stagedAt;
    duringRender = [&](const CutoutRequest& request) {
        // The movie is written through the staging folder's descriptor: its path leads there.
        stagedAt = fs::read_symlink(request.output.parent_path());
        clock_.advance(2);
        return MaskerResult<void>{};
    };
    auto baked = bake("a/b/Out/");
    ASSERT_TRUE(baked) << describe(baked.error());

    const fs::path out = dir_.file("a/b/Out");
    EXPECT_EQ(stagedAt.parent_path(), out.parent_path());
    EXPECT_TRUE(stagedAt.filename().string().starts_with(".Out."));
    EXPECT_TRUE(stagedAt.filename().string().ends_with(".staging"));
    EXPECT_EQ(stagedAt.filename().string().size(), std::string(".Out..staging").size() + 36);
    EXPECT_EQ(rendered_.output.filename(), "clip.final.cutout.mov");
    EXPECT_EQ(rendered_.fromTime, metadata_.from);
    EXPECT_EQ(rendered_.toTime, metadata_.to);
    EXPECT_EQ(rendered_.fromSeconds, 0);
    EXPECT_EQ(rendered_.toSeconds, 0.1);
    EXPECT_FALSE(rendered_.frameLimit);

    const auto written = lines();
    std::vector<std::string> types;
    for (const auto& line : written) types.push_back(line["type"]);
    // The clock moved on before the first frame, so frame 1 and the last frame have lines.
    EXPECT_EQ(types, (std::vector<std::string>{"start", "model", "progress", "progress", "done"}));
    EXPECT_EQ(written[0], (nlohmann::json{{"type", "start"},
                                          {"model", "vision"},
                                          {"frames", 3},
                                          {"fps", 30},
                                          {"width", 320},
                                          {"height", 240}}));
    EXPECT_EQ(written[1], (nlohmann::json{{"type", "model"}, {"model", "vision"}, {"phase", "prepare"}}));
    EXPECT_EQ(written[2]["frame"], 1);
    EXPECT_EQ(written[3]["frame"], 3);
    EXPECT_EQ(written[3]["frames"], 3);
    EXPECT_EQ(written[4], (nlohmann::json{{"type", "done"},
                                          {"manifest", (out / "clip.final.bgremove.json").string()},
                                          {"output", (out / "clip.final.cutout.mov").string()},
                                          {"seconds", 2}}));

    EXPECT_TRUE(fs::exists(out / "clip.final.cutout.mov"));
    std::ifstream file(out / "clip.final.bgremove.json");
    const auto manifest = nlohmann::json::parse(file);
    EXPECT_EQ(manifest["output"]["path"], (out / "clip.final.cutout.mov").string());
    EXPECT_EQ(manifest["source"]["path"], input_.string());
    EXPECT_EQ(manifest["source"]["bytes"], 16);
    EXPECT_EQ(manifest["source"]["frames"], 3);
    EXPECT_DOUBLE_EQ(manifest["source"]["durationSeconds"].get<double>(), 2.0 / 30 + 0.034);
    EXPECT_EQ(manifest["source"]["durationSeconds"], manifest["output"]["durationSeconds"]);
    EXPECT_EQ(manifest["createdAt"], "2026-03-01T09:30:02Z");
    EXPECT_EQ(manifest["model"]["id"], "vision");
    EXPECT_EQ(stagingLeft(out.parent_path()), std::vector<std::string>{});
}

TEST_F(BakeCommandTest, AnExistingOutputIsRefusedBeforeAnyLine) {
    fs::create_directories(dir_.file("Out"));
    auto baked = bake("Out");
    ASSERT_FALSE(baked);
    EXPECT_EQ(describe(baked.error()), std::string(kRefusingExistingOutput) + dir_.file("Out").string());
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(fs::is_empty(dir_.file("Out")));
    EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
}

// The staging folder's name is shortened to fit beside it, so an output name longer than its folder
// takes would fail only at the move, once the render is done: it is refused before anything is made.
// So are names of the movie and the manifest that OUTPUT_DIR would not take (a long source name),
// named where the host would look for them, not in the hidden staging folder.
TEST_F(BakeCommandTest, ANameLongerThanItsFolderTakesIsRefusedBeforeAnyLine) {
    struct Case {
        std::string source, output, refused;
    };
    const std::string longStem(243, 'c');  // the movie's name fits, the manifest's does not
    const std::vector<Case> cases{
        {"clip.final.mov", std::string(256, 'O'),
         "The output directory \"" + dir_.file(std::string(256, 'O')).string()},
        {longStem + ".mov", "Out",
         "The output file \"" + (dir_.file("Out") / (longStem + ".bgremove.json")).string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        input_ = dir_.file(c.source);
        std::ofstream(input_) << "not decoded here";
        auto baked = bake(c.output);
        ASSERT_FALSE(baked);
        EXPECT_EQ(describe(baked.error()),
                  c.refused + "\" has a name longer than its folder allows (255 bytes).");
        EXPECT_TRUE(rendered_.output.empty()) << "the render ran";
        EXPECT_TRUE(lines().empty());
        std::error_code tooLong;
        EXPECT_FALSE(fs::exists(dir_.file(c.output), tooLong));
        EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
    }
}

// A disk that takes fewer bytes than its file system states (through FUSE: states 255, takes 100), or
// refuses a name for another reason (a server behind sshfs: "Bad message"), refuses OUTPUT_DIR or a
// file inside it before anything is made, with its reason, named where the host would look.
TEST_F(BakeCommandTest, ANameTheDiskRefusesForAnyReasonIsRefusedBeforeAnyLine) {
    struct Case {
        int refusal;
        std::string source, output, refused;
    };
    const std::string longName(101, 'O'), longStem(90, 'c');
    const std::vector<Case> cases{
        {ENAMETOOLONG, "clip.final.mov", longName,
         "The output directory \"" + dir_.file(longName).string() +
             "\" has a name longer than its folder allows (100 bytes)."},
        {EBADMSG, "clip.final.mov", longName,
         "The output directory \"" + dir_.file(longName).string() +
             "\" has a name its folder refuses: Bad message."},
        {EBADMSG, longStem + ".mov", "Out",
         "The output file \"" + (dir_.file("Out") / (longStem + ".cutout.mov")).string() +
             "\" has a name its folder refuses: Bad message."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refused);
        input_ = dir_.file(c.source);
        std::ofstream(input_) << "not decoded here";
        foundation::setNameLimitTestHooks({.statedLimit = {},
                                           .takenLimit = [](const fs::path&) { return size_t(100); },
                                           .refusal = c.refusal});
        auto baked = bake(c.output);
        foundation::setNameLimitTestHooks({});
        ASSERT_FALSE(baked);
        EXPECT_EQ(describe(baked.error()), c.refused);
        EXPECT_TRUE(rendered_.output.empty()) << "the render ran";
        EXPECT_TRUE(lines().empty());
        EXPECT_FALSE(fs::exists(dir_.file(c.output)));
        EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
    }
}

// A move into place that fails is named by OUTPUT_DIR, never by the hidden staging folder.
TEST_F(BakeCommandTest, AFailedMoveNamesTheOutputFolder) {
    foundation::setFileMoveTestHooks({.renameWithFlag = [] { return EIO; }, .link = {}, .afterLastLook = {}});
    auto baked = bake("Out");
    foundation::setFileMoveTestHooks({});
    ASSERT_FALSE(baked);
    EXPECT_EQ(describe(baked.error()),
              "The folder \"" + dir_.file("Out").string() + "\" could not be created: Input/output error.");
    EXPECT_FALSE(fs::exists(dir_.file("Out")));
    EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
}

// On a file system without renameat2's flags and hard links, a folder holding anything that appears
// at OUTPUT_DIR after the last look before the move is refused as one there from the start, and left
// as it is (the rename of a folder refuses it; only an empty one that appears in that moment is
// replaced).
TEST_F(BakeCommandTest, AFolderThatAppearsJustBeforeAMoveWithoutRenameFlagsOrLinksIsRefused) {
    foundation::setFileMoveTestHooks({.renameWithFlag = [] { return EINVAL; },
                                      .link = [](const fs::path&) { return EPERM; },
                                      .afterLastLook =
                                          [](const fs::path& target) {
                                              fs::create_directory(target);
                                              std::ofstream(target / "theirs") << "theirs";
                                          }});
    auto baked = bake("Out");
    foundation::setFileMoveTestHooks({});
    ASSERT_FALSE(baked);
    EXPECT_EQ(describe(baked.error()), std::string(kRefusingExistingOutput) + dir_.file("Out").string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.file("Out")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"theirs"});
    EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
}

TEST_F(BakeCommandTest, ASourceWithoutARateIsRefusedBeforeAnythingIsCreated) {
    metadata_.frameRate = std::numeric_limits<double>::infinity();
    auto baked = bake("a/Out");
    ASSERT_FALSE(baked);
    EXPECT_EQ(describe(baked.error()), kUndeterminedFrameRate);
    EXPECT_FALSE(fs::exists(dir_.file("a")));
    EXPECT_TRUE(lines().empty());
}

TEST_F(BakeCommandTest, FailuresAfterStagingLeaveNothing) {
    struct Case {
        const char* name;
        std::function<MaskerResult<void>(const CutoutRequest&)> duringRender;
        std::string model;
        std::string message;  // empty: the write sentence
    };
    const fs::path outside = dir_.file("outside");
    fs::create_directories(outside);
    std::ofstream(outside / "keep") << "kept";
    const std::vector<Case> cases{
        {"a failing render, with a link inside the staging folder",
         [&](const CutoutRequest& request) -> MaskerResult<void> {
             fs::create_directory_symlink(outside, request.output.parent_path() / "link");
             return CutoutError::failed("The render failed.");
         },
         "vision", "The render failed."},
        {"a model outside the manifest's table", nullptr, "Auto", kUnknownManifestModel},
        {"the reader of the lines gone mid-bake",
         [&](const CutoutRequest&) {
             closeReader();
             return MaskerResult<void>{};
         },
         "vision", "The progress line could not be written: Broken pipe."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.duringRender) duringRender = c.duringRender;
        auto baked = bake("Out", c.model);
        ASSERT_FALSE(baked);
        EXPECT_EQ(describe(baked.error()), c.message);
        EXPECT_FALSE(fs::exists(dir_.file("Out")));
        EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
        duringRender = [](const CutoutRequest&) { return MaskerResult<void>{}; };
    }
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(BakeCommandTest, AnOutputThatAppearsDuringTheRenderIsNeitherReplacedNorMerged) {
    const fs::path out = dir_.file("Out");
    duringRender = [&](const CutoutRequest&) {
        fs::create_directory(out);  // empty: rename(2) would have replaced it
        return MaskerResult<void>{};
    };
    auto baked = bake("Out");
    ASSERT_FALSE(baked);
    EXPECT_EQ(describe(baked.error()), std::string(kRefusingExistingOutput) + out.string());
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(stagingLeft(dir_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::cutout
