// A whole render of a real clip with a tensor model: a synthetic BiRefNet whose logits are one
// constant everywhere, so every written alpha is known in advance.
#include <gtest/gtest.h>

#include <cmath>

#include "kiv/cutout/cutout_frame_masker_factory.hpp"
#include "kiv/cutout/cutout_pipeline.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::cutout {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using compute::BGRA8;
using compute::PlaneView;

// Renders a six-frame clip through the whole cutout pipeline once per choke, then decodes each
// written movie and compares its alpha with a value worked out by hand from kLogit. The expected
// value follows the logit through a sigmoid, the choke and a smoothstep. Because the input picture
// has no say in the result, the lowest and highest alpha are enough to judge every pixel.
constexpr float kLogit = 0.8f;  // the constant of the bundles in "constant-0.8"

// The alpha of every pixel of every frame of a written movie, with the number of frames.
std::pair<std::vector<uint8_t>, int> alphas(const fs::path& movie) {
    std::vector<uint8_t> values;
    int frames = 0;
    auto source = video_core::VideoSource::open(movie);
    EXPECT_TRUE(source.ok());
    // EXPECT records a failure without leaving the function, so the return is what keeps the code
    // below from using a source that did not open.
    if (!source) return {values, frames};
    auto decoder =
        video_core::HardwareVideoDecoder::create(source->format(), video_core::DecodedPixelFormat::alphaBGRA);
    EXPECT_TRUE(decoder.ok());
    if (!decoder) return {values, frames};
    // Shared by the decode loop and the final drain, so frames from both are counted and appended
    // in the same way.
    auto keep = [&](const std::vector<video_core::DecodedFrame>& decoded) {
        for (const auto& frame : decoded) {
            ++frames;
            auto view = *PlaneView<BGRA8>::of(frame.buffer);
            for (int32_t y = 0; y < view.height(); ++y)
                for (int32_t x = 0; x < view.width(); ++x) values.push_back(view.at(x, y).a);
        }
    };
    for (;;) {
        auto sample = source->nextSample();
        // A read error and the end of the clip both stop here; the caller's frame count exposes a
        // movie cut short.
        if (!sample || !*sample) break;
        auto decoded = (*decoder)->decode(**sample, true, true);
        EXPECT_TRUE(decoded.ok());
        if (!decoded) break;
        keep(*decoded);
    }
    // Frames handed over at the end belong to the count too; dropping them could leave fewer than
    // 6.
    if (auto rest = (*decoder)->finish(); rest.ok()) keep(*rest);
    return {values, frames};
}

TEST(TensorMaskerRenderMedia, ConstantLogitsGiveTheChokedSmoothstepEverywhere) {
    ts::TempDir dir;
    const fs::path clip = ts::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=30:d=0.2", "-frames:v", "6",
                                         "-c:v", "libx264", "-pix_fmt", "yuv420p"},
                                        dir.file("clip.mov"));
    for (float choke : {0.0f, kDefaultChoke, -0.25f, 0.25f}) {
        SCOPED_TRACE(choke);
        CutoutRequest request;
        request.input = clip;
        // The choke is part of the name, so each pass writes a movie of its own.
        request.output = dir.file("cutout-" + std::to_string(choke) + ".mov");
        request.model = "birefnet-lite";
        request.modelDirectory = ml::testing::syntheticBundles() / "constant-0.8";
        request.choke = choke;
        CutoutPipeline pipeline(std::make_shared<CutoutFrameMaskerFactory>());
        auto report = pipeline.render(request);
        ASSERT_TRUE(report.ok()) << describe(report.error());
        EXPECT_EQ(report->hardware.maskerComputeDevices,
                  (std::map<std::string, std::string>{
                      {"gpuOperations", "1"}, {"inference", std::string(compute::ComputeDevice::kName)}}));

        // The sigmoid of 0.8 is about 0.690. With a choke of 0.25, t is 0.440 / 0.75 = 0.587 and
        // the smoothstep gives 0.629, an alpha of 160; a choke of 0 gives 197 and -0.25 gives 216.
        const float mask = 1.0f / (1.0f + std::exp(-kLogit));
        const float t = std::clamp((mask - choke) / (1.0f - choke), 0.0f, 1.0f);
        const int expected = int(std::lround(255.0f * t * t * (3.0f - 2.0f * t)));
        auto [values, frames] = alphas(request.output);
        EXPECT_EQ(frames, 6);
        // Fatal, because minmax_element on an empty list would return iterators that must not be
        // read.
        ASSERT_EQ(values.size(), size_t(6 * 96 * 64));
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        EXPECT_GE(int(*low), expected - 1);
        EXPECT_LE(int(*high), expected + 1);
    }
}

}  // namespace
}  // namespace kiv::cutout
