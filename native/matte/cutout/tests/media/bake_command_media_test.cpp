// Bakes of real clips with the deterministic segmenter: the lines, the folder and its two files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/alpha_output_validator.hpp"
#include "kiv/cutout/bake_command.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/ml/subject_segmenter.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;

// Shared by the tests of this file. The paths point into dir, so the struct has to outlive each
// test that bakes from them.
struct BakeClips {
    ts::TempDir dir;
    fs::path final_;  // clip.final.mov: 96 x 64, 12 frames at 30 fps with B-frames
    fs::path seven;   // 7 frames at 7 fps
};

// The first test that asks pays for the encoding. Later tests get the same files, so a test must
// not change them.
const BakeClips& bakeClips() {
    static const std::unique_ptr<BakeClips> kMade = [] {
        auto c = std::make_unique<BakeClips>();
        // 12.0 / 30 is 0.4 s, which at 30 fps gives 12 frames. The extra dot in the name shows
        // that a bake drops just the last extension: clip.final.mov becomes clip.final.cutout.mov.
        c->final_ = ts::makeClip(c->dir.file("clip.final.mov"),
                                 ts::quickClip(96, 64, 12.0 / 30, "30", {"-bf", "2", "-g", "6"}));
        c->seven = ts::makeClip(c->dir.file("seven.mov"), ts::quickClip(96, 64, 1.0, "7"));
        return c;
    }();
    return *kMade;
}

CutoutResult<std::unique_ptr<ml::SubjectSegmenter>> bakeSegmenter() {
    return ml::makeDeterministicSegmenter();
}

class BakeCommandMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        // By default, writing to a pipe whose reader is closed kills the process. With the signal
        // ignored the write fails with EPIPE instead, which AFailedRenderLeavesNothing relies on.
        foundation::ignoreSigpipe();
        // The write end is still open when lines() drains the pipe, so a blocking read would wait
        // for ever once the pipe is empty. O_NONBLOCK makes that read return -1.
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        // Nothing reads while a bake runs, so the pipe must hold all its lines at once. The call
        // returns the size really set, and a smaller pipe stops the test here.
        ASSERT_EQ(::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    void TearDown() override {
        closeReader();
        ::close(pipe_[1]);
    }
    // Setting the descriptor to -1 makes a second call harmless. A test may close the reader
    // itself, and TearDown calls this again; closing the old number twice could hit a descriptor
    // opened since.
    void closeReader() {
        if (pipe_[0] >= 0) ::close(pipe_[0]);
        pipe_[0] = -1;
    }

    // Builds a new command for each call on the same write end, so one test can bake twice.
    // Without a render argument the hook stays empty.
    RenderResult<void> bake(const BakeRequest& request, BakeRender render = {}) {
        BakeHooks hooks;
        hooks.output = pipe_[1];
        hooks.render = std::move(render);
        BakeCommand command(std::make_shared<VisionFrameMaskerFactory>(bakeSegmenter), std::move(hooks));
        return command.run(request);
    }

    // Drains the pipe, so each call returns just the lines written since the one before.
    std::vector<nlohmann::json> lines() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        std::vector<nlohmann::json> parsed;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            parsed.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        // Output must end with a newline. For "{}\n{}\n" start goes 0, 3, 6 and meets the size;
        // without the last newline it stops at 3 of 5.
        EXPECT_EQ(start, text.size());
        return parsed;
    }

    // Looks at the direct children of the folder, not deeper, so callers pass the parent of the
    // output folder. The folder must exist, or the iterator throws.
    static bool stagingLeft(const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().ends_with(".staging")) return true;
        return false;
    }

    ts::TempDir dir_;
    int pipe_[2] = {-1, -1};
};

TEST_F(BakeCommandMedia, BakesAClipIntoANewFolder) {
    // Neither a nor a/b exists yet, so the bake has to make the parents too.
    const fs::path out = dir_.file("a/b/Out");
    auto baked = bake({.input = bakeClips().final_, .outputDirectory = out, .model = "vision"});
    ASSERT_TRUE(baked) << describe(baked.error());

    const auto written = lines();
    // One start, one model, at least one progress and one done line. This also keeps the index of
    // the last progress line, size() - 2, at 2 or more.
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(written.front()["type"], "start");
    EXPECT_EQ(written.front()["frames"], 12);
    EXPECT_EQ(written.front()["fps"], 30);
    EXPECT_EQ(written[1]["type"], "model");
    for (size_t i = 2; i + 1 < written.size(); ++i) EXPECT_EQ(written[i]["type"], "progress") << i;
    const auto& last = written[written.size() - 2];
    EXPECT_EQ(last["frame"], 12);
    EXPECT_EQ(last["frames"], 12);
    const auto& done = written.back();
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(done["output"], (out / "clip.final.cutout.mov").string());
    EXPECT_EQ(done["manifest"], (out / "clip.final.bgremove.json").string());

    auto validated =
        validateAlphaOutput(out / "clip.final.cutout.mov", compute::ComputeDevice::systemDefault());
    ASSERT_TRUE(validated) << validated.error().message();
    EXPECT_EQ(validated->report.decodedFrameCount, 12);
    EXPECT_EQ(validated->width, 96);

    std::ifstream file(out / "clip.final.bgremove.json");
    const auto manifest = nlohmann::json::parse(file);
    EXPECT_EQ(manifest["output"]["path"], (out / "clip.final.cutout.mov").string());
    EXPECT_EQ(manifest["source"]["frames"], 12);
    EXPECT_EQ(manifest["source"]["bytes"], fs::file_size(bakeClips().final_));
    EXPECT_DOUBLE_EQ(manifest["output"]["durationSeconds"].get<double>(), 0.4);
    EXPECT_FALSE(stagingLeft(out.parent_path()));
}

TEST_F(BakeCommandMedia, ARangeGivesTheSameCountEverywhere) {
    // At 7 fps, (0.2, 0.35) holds the frames at 1/7 and 2/7 s; its end, 3/7 s, lies on a frame.
    const fs::path out = dir_.file("Out");
    auto baked = bake({.input = bakeClips().seven,
                       .outputDirectory = out,
                       .fromSeconds = 0.2,
                       .toSeconds = 0.35,
                       .model = "vision"});
    ASSERT_TRUE(baked) << describe(baked.error());

    const auto written = lines();
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(written.front()["frames"], 2);
    EXPECT_EQ(written[written.size() - 2]["frames"], 2);
    EXPECT_EQ(written[written.size() - 2]["frame"], 2);
    std::ifstream file(out / "seven.bgremove.json");
    const auto manifest = nlohmann::json::parse(file);
    EXPECT_EQ(manifest["source"]["frames"], 2);
    // The manifest gives the bounds moved to whole frames, not the 0.2 and 0.35 asked for. 0.2 s
    // falls within the frame shown from 0.143 to 0.286 s, and 0.35 s within the one shown until
    // 0.429 s, so both ends move outwards.
    EXPECT_DOUBLE_EQ(manifest["source"]["fromSeconds"].get<double>(), 1.0 / 7);
    EXPECT_DOUBLE_EQ(manifest["source"]["toSeconds"].get<double>(), 3.0 / 7);
    auto validated = validateAlphaOutput(out / "seven.cutout.mov", compute::ComputeDevice::systemDefault());
    ASSERT_TRUE(validated) << validated.error().message();
    EXPECT_EQ(validated->report.decodedFrameCount, 2);
}

TEST_F(BakeCommandMedia, AFailedRenderLeavesNothing) {
    const fs::path out = dir_.file("Out");
    {
        // No decoder for the clip's codec: the render fails at its set-up.
        media::ScopedDecoderSessionFaults noDecoder(
            {.unsupportedCodecs = {foundation::fourCharCode("avc1")}});
        auto baked = bake({.input = bakeClips().final_, .outputDirectory = out, .model = "vision"});
        ASSERT_FALSE(baked);
        // This also empties the pipe before the second bake.
        const auto written = lines();
        ASSERT_EQ(written.size(), 2u) << "start and model only";
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(stagingLeft(dir_.path()));
    }
    // The reader of the lines goes away once the render has begun: the progress line fails the render.
    auto baked = bake({.input = bakeClips().final_, .outputDirectory = out, .model = "vision"},
                      [this](const CutoutRequest& request, const RenderProgress& progress) {
                          // Closing the reader here, inside the render, lets the start and model
                          // lines through first. Closed before the bake, the start line would
                          // already fail and the render would not be reached.
                          closeReader();
                          return CutoutPipeline(std::make_shared<VisionFrameMaskerFactory>(bakeSegmenter))
                              .render(request, progress);
                      });
    ASSERT_FALSE(baked);
    EXPECT_EQ(describe(baked.error()), "The progress line could not be written: Broken pipe.");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(stagingLeft(dir_.path()));
}

}  // namespace
}  // namespace kiv::cutout
