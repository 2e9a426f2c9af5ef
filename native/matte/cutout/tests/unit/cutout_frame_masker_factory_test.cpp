// Masker selection of the general cut-out program: the models folder, the checks before anything
// loads, and the tensor maskers the synthetic bundles make.
#include <gtest/gtest.h>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/cutout_frame_masker_factory.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::cutout {
namespace {
namespace fs = std::filesystem;
using compute::BGRA8;
using compute::PlaneView;
using media::PixelBuffer;
using media::PixelFormat;
using ml::testing::syntheticBundles;

// The context and the test frames share this size, and the masks are expected to come back at it.
constexpr int64_t kSourceWidth = 32, kSourceHeight = 24;

// The result of make is unwrapped without a check, so callers must pass values it accepts. A
// folder of nullopt leaves the choice to the factory's default lookup.
FrameMaskerFactoryContext factoryContext(std::string model, std::optional<fs::path> folder) {
    return FrameMaskerFactoryContext::make(std::move(model), kSourceWidth, kSourceHeight, {},
                                           std::move(folder), "clip.mov")
        .value();
}

// Gives an empty string on success, so comparing it with an expected sentence also fails when
// nothing went wrong. It is a template because both maskers and masks arrive in a MaskerResult.
template <class T>
std::string failureOf(const MaskerResult<T>& result) {
    return result ? "" : describe(result.error());
}

// Seams that count the bundles loaded and the lookups of the default folder, which is `fallback`.
struct Counting {
    int loads = 0;
    int defaultLookups = 0;
    fs::path fallback = syntheticBundles() / "models";

    // Two of the lambdas keep `this`, so the Counting must outlive every call made through the
    // seams, and a copy of it would not receive the counts.
    CutoutFrameMaskerFactory::Seams seams() {
        CutoutFrameMaskerFactory::Seams seams;
        // A deterministic segmenter takes the place of the system's, so the platform models can be
        // made without depending on it.
        seams.platform = std::make_shared<VisionFrameMaskerFactory>(
            []() -> video_core::CutoutResult<std::unique_ptr<ml::SubjectSegmenter>> {
                return ml::makeDeterministicSegmenter();
            });
        seams.defaultModelsDirectory = [this]() -> video_core::CutoutResult<fs::path> {
            ++defaultLookups;
            return fallback;
        };
        seams.load = [this](const fs::path& bundle) {
            // Counted before the attempt, so a load that fails is included.
            ++loads;
            return GPUModel::load(bundle);
        };
        seams.device = compute::ComputeDevice::create();
        return seams;
    }
};

// Makes an opaque frame of one grey level at the source size; the view writes straight into the
// frame's own pixels.
PixelBuffer grey(uint8_t level) {
    PixelBuffer frame =
        *PixelBuffer::create(int32_t(kSourceWidth), int32_t(kSourceHeight), PixelFormat::bgra);
    auto view = *PlaneView<BGRA8>::of(frame);
    for (int32_t y = 0; y < view.height(); ++y)
        for (int32_t x = 0; x < view.width(); ++x) view.at(x, y) = BGRA8{level, level, level, 255};
    return frame;
}

TEST(CutoutFrameMaskerFactory, RefusalsComeBeforeAnythingLoads) {
    testsupport::TempDir encoderOnly;
    // The parent folder has to exist first, because the copy below creates only the last folder of
    // its target.
    fs::create_directories(encoderOnly.path() / "ben2");
    // A compiled model is a folder, hence the recursive copy. With the encoder present and the
    // decoder absent, the first row shows that both parts are looked for before either is loaded.
    fs::copy(syntheticBundles() / "models/ben2/encoder.mlmodelc",
             encoderOnly.path() / "ben2/encoder.mlmodelc", fs::copy_options::recursive);
    struct Case {
        std::string model;
        std::optional<fs::path> folder;
        std::string failure;
    };
    // Names are matched by case: "BEN2" and "Vision" are refused although "ben2" and "vision"
    // work. The rows without a folder also show that the name is judged before the default folder
    // is looked up, as the lookup count stays 0.
    const Case cases[] = {
        {"ben2", encoderOnly.path(),
         "The ben2 GPU model is missing: ben2/decoder.mlmodelc. Install the model before processing."},
        {"birefnet-full", encoderOnly.path(),
         "The birefnet-full GPU model is missing: birefnet-full.mlmodelc. Install the model before "
         "processing."},
        {"rvm", std::nullopt, "KIVCutout does not include the rvm masker."},
        {"BEN2", std::nullopt, "KIVCutout does not include the BEN2 masker."},
        {"Vision", std::nullopt, "KIVCutout does not include the Vision masker."},
    };
    for (const Case& c : cases) {
        Counting counting;
        auto made = CutoutFrameMaskerFactory(counting.seams()).make(factoryContext(c.model, c.folder));
        ASSERT_FALSE(made) << c.model;
        EXPECT_TRUE(std::holds_alternative<GPUModelError>(made.error())) << c.model;
        EXPECT_EQ(describe(made.error()), c.failure);
        EXPECT_EQ(counting.loads, 0) << c.model;
        EXPECT_EQ(counting.defaultLookups, 0) << c.model;
    }
}

TEST(CutoutFrameMaskerFactory, ModelsFolderIsTheGivenOneOrTheDefault) {
    // Given: the default folder is never looked at, even when it would hold the model too.
    Counting given;
    auto made = CutoutFrameMaskerFactory(given.seams())
                    .make(factoryContext("birefnet-full", syntheticBundles() / "models"));
    ASSERT_TRUE(made) << failureOf(made);
    EXPECT_EQ(given.defaultLookups, 0);
    // This model is a single bundle, so one load is all it takes; ben2 needs two.
    EXPECT_EQ(given.loads, 1);

    Counting fallback;
    made = CutoutFrameMaskerFactory(fallback.seams()).make(factoryContext("birefnet-lite", std::nullopt));
    ASSERT_TRUE(made) << failureOf(made);
    EXPECT_EQ(fallback.defaultLookups, 1);

    // The default folder when the program cannot find its own location.
    Counting lost;
    auto seams = lost.seams();
    // Replaces only the lookup; the other seams stay as Counting made them.
    seams.defaultModelsDirectory = []() -> video_core::CutoutResult<fs::path> {
        return video_core::CutoutError::failed("No folder.");
    };
    made = CutoutFrameMaskerFactory(seams).make(factoryContext("birefnet-lite", std::nullopt));
    EXPECT_EQ(failureOf(made), "No folder.");

    // The real default is "models" beside the test program, which holds none.
    made = CutoutFrameMaskerFactory().make(factoryContext("birefnet-lite", std::nullopt));
    EXPECT_EQ(failureOf(made),
              "The birefnet-lite GPU model is missing: birefnet-lite.mlmodelc. Install the model before "
              "processing.");
}

TEST(CutoutFrameMaskerFactory, PlatformModelsNeedNoFolder) {
    for (const char* model : {"auto", "vision"}) {
        Counting counting;
        // A folder that does not exist, so a platform model that wrongly relied on it could not
        // find a bundle there.
        counting.fallback = "/nonexistent";
        auto made = CutoutFrameMaskerFactory(counting.seams()).make(factoryContext(model, std::nullopt));
        ASSERT_TRUE(made) << model << ": " << failureOf(made);
        // Checks the concrete type behind the interface. The pointer is only borrowed; `made`
        // keeps ownership.
        EXPECT_TRUE(dynamic_cast<VisionMatter*>(made->get())) << model;
        EXPECT_EQ(counting.defaultLookups, 0);
        EXPECT_EQ(counting.loads, 0);
    }
}

TEST(CutoutFrameMaskerFactory, Ben2ReportsOneDeviceAndBothProgramsOperations) {
    Counting counting;
    auto made = CutoutFrameMaskerFactory(counting.seams())
                    .make(factoryContext("ben2", syntheticBundles() / "models-half"));
    ASSERT_TRUE(made) << failureOf(made);
    // One load each for the encoder and the decoder. The direct GPUModel::load calls below bypass
    // the seam and are not counted.
    EXPECT_EQ(counting.loads, 2);
    // The encoder runs 3 operations, the decoder 6.
    std::vector<std::string> counts;
    for (const char* part : {"encoder", "decoder"})
        counts.push_back(
            GPUModel::load(syntheticBundles() / "models-half/ben2" / (std::string(part) + ".mlmodelc"))
                ->computeDevices()
                .at("gpuOperations"));
    EXPECT_EQ(counts, (std::vector<std::string>{"3", "6"}));
    // The counts are strings, so they must be added as numbers: "3" and "6" give "9", not "36".
    // The device is reported once for both programs.
    EXPECT_EQ((*made)->computeDevices(), (std::map<std::string, std::string>{
                                             {"gpuOperations", "9"}, {"inference", "CPU compute device"}}));
}

TEST(CutoutFrameMaskerFactory, LoadFailurePassesThrough) {
    Counting counting;
    auto seams = counting.seams();
    seams.load = [&counting](const fs::path& bundle) -> foundation::Expected<GPUModel, GPUModelFailure> {
        // The count rises before the comparison, so the first program really loads and the second
        // fails. This covers a failure when half of the model is already in memory.
        if (++counting.loads == 2)
            return GPUModelFailure(GPUModelError::invalid("The model has no verified GPU operations."));
        return GPUModel::load(bundle);
    };
    auto made = CutoutFrameMaskerFactory(seams).make(factoryContext("ben2", syntheticBundles() / "models"));
    EXPECT_EQ(failureOf(made), "The model has no verified GPU operations.");

    // A damaged bundle: the reader's own sentence, as the engine's error.
    testsupport::TempDir damaged;
    // Copied under the name the factory looks for, so the bundle passes the check for missing
    // files and fails only when it is read.
    fs::copy(syntheticBundles() / "checks/truncated.mlmodelc", damaged.file("birefnet-lite.mlmodelc"),
             fs::copy_options::recursive);
    // The temporary Counting lives until the end of this full statement, long enough for the
    // lambdas that point to it.
    made = CutoutFrameMaskerFactory(Counting().seams()).make(factoryContext("birefnet-lite", damaged.path()));
    ASSERT_FALSE(made);
    // A missing bundle gives a GPUModelError instead, so the two cases can be told apart by type.
    EXPECT_TRUE(std::holds_alternative<video_core::CutoutError>(made.error()));
    EXPECT_NE(failureOf(made).find("birefnet-lite.mlmodelc"), std::string::npos) << failureOf(made);
}

TEST(CutoutFrameMaskerFactory, ZeroOutputsGiveHalfForLogitsAndNothingForAlpha) {
    struct Case {
        const char* model;
        float expected;
    };
    // Logits pass through a sigmoid, and 1 / (1 + e^0) is 0.5; an alpha output is used as it is,
    // so 0 stays 0.
    for (const Case& c : {Case{"birefnet-lite", 0.5f}, Case{"ben2", 0.0f}}) {
        Counting counting;
        auto made = CutoutFrameMaskerFactory(counting.seams())
                        .make(factoryContext(c.model, syntheticBundles() / "constant-0"));
        ASSERT_TRUE(made) << c.model << ": " << failureOf(made);
        // One masker takes all three frames in turn, so black, mid-grey and white must give the
        // same mask, whatever frame came before.
        for (uint8_t level : {uint8_t(0), uint8_t(128), uint8_t(255)}) {
            auto mask = (*made)->mask(grey(level));
            ASSERT_TRUE(mask) << failureOf(mask);
            ASSERT_EQ(mask->width(), kSourceWidth);
            ASSERT_EQ(mask->height(), kSourceHeight);
            const auto view = *PlaneView<float>::of(*mask);
            // Checks all 32 x 24 = 768 pixels, edges included, and stops at the first wrong one.
            for (int32_t y = 0; y < view.height(); ++y)
                for (int32_t x = 0; x < view.width(); ++x)
                    ASSERT_NEAR(view.at(x, y), c.expected, 1e-6) << c.model << " at " << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace kiv::cutout
