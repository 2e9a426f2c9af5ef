// The platform masker over the deterministic subject segmenter: orientation from the track
// transform, the way masks come back to the coded grid, the factory's choices and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "kiv/cutout/frame_masker.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {
using compute::BGRA8;
using compute::PlaneView;
using foundation::AffineTransform;
using ml::ImageOrientation;

// The sides differ so that a quarter turn changes the picture's shape, and a mask left in display
// orientation can't pass the size checks.
constexpr int32_t kW = 96, kH = 64;
// The disc spans x 17 to 43 and y 9 to 35, wholly inside the frame but away from both centre lines
// (48 and 32). A mask left mirrored or turned by half would therefore miss part or all of it:
// mirrored left to right, its centre would move from x = 30 to 66.
constexpr double kDiscX = 30, kDiscY = 22, kRadius = 13;

bool inDisc(int32_t x, int32_t y) {
    return std::hypot(x + 0.5 - kDiscX, y + 0.5 - kDiscY) <= kRadius;
}

// A coloured disc off the centre of a flat grey coded frame (or the flat frame alone).
media::PixelBuffer discFrame(bool withDisc = true) {
    auto buffer = media::PixelBuffer::create(kW, kH, media::PixelFormat::bgra).value();
    // The view writes straight into the buffer's memory, so filling it fills the buffer that is
    // returned.
    auto view = *PlaneView<BGRA8>::of(buffer);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            view.at(x, y) = withDisc && inDisc(x, y) ? BGRA8{40, 180, 220, 255} : BGRA8{70, 70, 70, 255};
    return buffer;
}

// The same disc as decoded 10-bit video: bright luma on a dark ground, neutral chroma.
media::PixelBuffer discVideo() {
    auto buffer = media::PixelBuffer::create(kW, kH, media::PixelFormat::x420).value();
    for (int32_t y = 0; y < kH; ++y) {
        // Rows are stepped in bytes before the cast, because bytesPerRow may include padding
        // beyond the visible samples.
        auto* row = reinterpret_cast<uint16_t*>(buffer.baseAddress(0) + size_t(y) * buffer.bytesPerRow(0));
        // This format keeps its 10-bit samples in the upper bits of a 16-bit word, so 800 is
        // stored as 51200 and 200 as 12800.
        for (int32_t x = 0; x < kW; ++x) row[x] = uint16_t((inDisc(x, y) ? 800 : 200) << 6);
    }
    for (int32_t y = 0; y < buffer.plane(1).height; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(buffer.baseAddress(1) + size_t(y) * buffer.bytesPerRow(1));
        // Chroma samples come in interleaved pairs, so a row holds twice the plane's width in
        // values. 512 is the middle of the 10-bit range, which means no colour.
        for (int32_t x = 0; x < buffer.plane(1).width * 2; ++x) row[x] = uint16_t(512 << 6);
    }
    return buffer;
}

// Unwraps the result without a check, so it serves only transforms that the context accepts; the
// test of refused sources calls make itself.
FrameMaskerFactoryContext maskerContext(const AffineTransform& transform, std::string model = "vision") {
    return FrameMaskerFactoryContext::make(std::move(model), kW, kH, transform, std::nullopt, "clip.mov")
        .value();
}

// The hooks are captured by copy, so the provider doesn't depend on the argument's lifetime, and
// each call builds a new segmenter.
SegmenterProvider deterministic(ml::DeterministicSegmenterHooks hooks = {}) {
    return [hooks]() -> video_core::CutoutResult<std::unique_ptr<ml::SubjectSegmenter>> {
        return ml::makeDeterministicSegmenter(hooks);
    };
}

// Returns null after recording the failure, since a function with a return value can't use ASSERT;
// callers check the pointer before they use it.
std::shared_ptr<FrameMasker> makeMasker(const AffineTransform& transform) {
    auto made = VisionFrameMaskerFactory(deterministic()).make(maskerContext(transform));
    EXPECT_TRUE(made) << (made ? "" : describe(made.error()));
    return made ? *made : nullptr;
}

// Intersection over union of the mask (above one half) and the coded disc.
double discIoU(const FrameMask& mask) {
    // Reads the mask as float on the coded grid, so it must be an l00f buffer of at least kW by
    // kH.
    auto view = *PlaneView<float>::of(mask);
    int both = 0, either = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const bool m = view.at(x, y) >= 0.5f, d = inDisc(x, y);
            both += m && d;
            either += m || d;
        }
    // The disc covers about 531 pixels, so the 0.99 that the tests ask for leaves room for roughly
    // five wrong ones along the edge. An empty mask gives 0.
    return either ? double(both) / either : 0;
}

TEST(ImageOrientation, TheEightRightAngleTransformsAndNothingElse) {
    // The translation plays no part in the choice, as the last row shows. The row before it allows
    // for rounding: an error of 1e-7 is still upright, while the 1e-4 in the refused list is too
    // much. As an example, {-1, 0, 0, 1, 96, 0} sends x to 96 - x, a left-right mirror.
    const struct {
        AffineTransform transform;
        ImageOrientation orientation;
    } accepted[] = {
        {{1, 0, 0, 1, 0, 0}, ImageOrientation::up},
        {{-1, 0, 0, -1, 96, 64}, ImageOrientation::down},
        {{0, -1, 1, 0, 0, 96}, ImageOrientation::left},
        {{0, 1, -1, 0, 64, 0}, ImageOrientation::right},
        {{-1, 0, 0, 1, 96, 0}, ImageOrientation::upMirrored},
        {{1, 0, 0, -1, 0, 64}, ImageOrientation::downMirrored},
        {{0, 1, 1, 0, 0, 0}, ImageOrientation::leftMirrored},
        {{0, -1, -1, 0, 64, 96}, ImageOrientation::rightMirrored},
        {{0.9999999, 1e-7, -1e-7, 0.9999999, 0, 0}, ImageOrientation::up},
        {{1, 0, 0, 1, 123.5, -7}, ImageOrientation::up},
    };
    for (const auto& c : accepted) {
        auto orientation = imageOrientation(c.transform);
        ASSERT_TRUE(orientation) << orientation.error().message();
        EXPECT_EQ(*orientation, c.orientation);
    }
    // With q in the matrix the transform is a true rotation, but by 45 degrees. The others bring
    // slight scaling, doubling, a shear and NaN, which compares false with everything and so would
    // slip through a check that only looked for too large a difference.
    const double q = std::numbers::sqrt2 / 2;
    for (const AffineTransform& refused :
         {AffineTransform{0.9999, 0, 0, 1, 0, 0}, AffineTransform{q, q, -q, q, 0, 0},
          AffineTransform{2, 0, 0, 2, 0, 0}, AffineTransform{1, 1, 0, 1, 0, 0},
          AffineTransform{NAN, 0, 0, 1, 0, 0}}) {
        auto orientation = imageOrientation(refused);
        ASSERT_FALSE(orientation);
        EXPECT_EQ(orientation.error().message(),
                  "The video orientation transform is not a supported right-angle rotation.");
    }
}

TEST(FrameMaskerFactoryContext, DisplaySizeAndRefusedSources) {
    // A quarter turn swaps the sides: 96 by 64 as coded becomes 64 wide and 96 high on display.
    const auto turned = maskerContext({0, 1, -1, 0, 64, 0});
    EXPECT_EQ(turned.displayWidth, kH);
    EXPECT_EQ(turned.displayHeight, kW);
    // Each source has one fault: no width, a negative height, or an infinite translation. The last
    // has an upright matrix, so its orientation alone would be accepted.
    for (auto [w, h, t] : {std::tuple{int64_t(0), int64_t(64), AffineTransform{}},
                           std::tuple{int64_t(96), int64_t(-1), AffineTransform{}},
                           std::tuple{int64_t(96), int64_t(64), AffineTransform{1, 0, 0, 1, INFINITY, 0}}}) {
        auto made = FrameMaskerFactoryContext::make("vision", w, h, t, std::nullopt, "in/clip.mov");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(),
                  "The input movie's picture size or orientation cannot be used: in/clip.mov.");
    }
}

TEST(VisionMatter, MasksLandOnTheCodedDiscInEveryOrientation) {
    // A restorer is expected for each orientation except upright. The first row has a translation
    // as well, which must not call for one.
    const struct {
        AffineTransform transform;
        bool restorer;
    } cases[] = {
        {{1, 0, 0, 1, 5, 9}, false},  {{-1, 0, 0, -1, 96, 64}, true}, {{0, -1, 1, 0, 0, 96}, true},
        {{0, 1, -1, 0, 64, 0}, true}, {{-1, 0, 0, 1, 0, 0}, true},    {{1, 0, 0, -1, 0, 64}, true},
        {{0, 1, 1, 0, 0, 0}, true},   {{0, -1, -1, 0, 64, 96}, true},
    };
    for (const auto& c : cases) {
        auto made = VisionMatter::create(maskerContext(c.transform), ml::makeDeterministicSegmenter());
        ASSERT_TRUE(made) << describe(made.error());
        auto matter = *made;
        EXPECT_EQ(matter->hasMaskRestorer(), c.restorer);
        EXPECT_EQ(matter->computeDevices(),
                  (std::map<std::string, std::string>{{"segmentation", "CPU compute device"}}));
        // The frame goes in as coded, whatever the transform, and the mask is compared with the
        // disc on that same grid. Any turn made for the segmenter must therefore be undone before
        // the mask is returned.
        auto mask = matter->mask(discFrame());
        ASSERT_TRUE(mask) << describe(mask.error());
        EXPECT_EQ(mask->width(), kW);
        EXPECT_EQ(mask->height(), kH);
        EXPECT_EQ(mask->pixelFormat(), media::PixelFormat::l00f);
        EXPECT_GE(discIoU(*mask), 0.99) << int(matter->orientation());
    }
    // Overlap alone can't show which orientation was chosen, because a wrong turn followed by its
    // own inverse would still land on the disc. This checks the choice directly.
    auto mirrored =
        VisionMatter::create(maskerContext({-1, 0, 0, 1, 0, 0}), ml::makeDeterministicSegmenter());
    ASSERT_TRUE(mirrored);
    EXPECT_EQ((*mirrored)->orientation(), ImageOrientation::upMirrored);
}

TEST(VisionMatter, DecodedVideoFramesAreConvertedFirst) {
    auto masker = makeMasker({0, 1, -1, 0, 64, 0});
    ASSERT_TRUE(masker);
    auto mask = masker->mask(discVideo());
    ASSERT_TRUE(mask) << describe(mask.error());
    EXPECT_GE(discIoU(*mask), 0.99);
}

TEST(VisionMatter, FrameWithoutSubjectFailsAndTheNextFrameWorks) {
    auto masker = makeMasker({0, 1, -1, 0, 64, 0});
    ASSERT_TRUE(masker);
    // The same masker takes both frames, so a failure that left state behind would show up in the
    // second one.
    auto flat = masker->mask(discFrame(false));
    ASSERT_FALSE(flat);
    EXPECT_EQ(describe(flat.error()), "Vision found no foreground subject in the frame.");
    auto next = masker->mask(discFrame());
    ASSERT_TRUE(next);
    EXPECT_GE(discIoU(*next), 0.99);
}

TEST(VisionMatter, SegmenterRefusals) {
    ml::DeterministicSegmenterHooks noStages, cpuOnly, halfMask;
    noStages.noStages = true;
    cpuOnly.cpuOnly = true;
    halfMask.halfFloatMask = true;
    // Missing stages and a missing GPU are known before any frame arrives, so make itself has to
    // refuse them.
    VisionFrameMaskerFactory refusesStages(deterministic(noStages)), refusesGpu(deterministic(cpuOnly));
    auto none = refusesStages.make(maskerContext({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(describe(none.error()), "Vision reported no compute stages for foreground masking.");
    auto cpu = refusesGpu.make(maskerContext({}));
    ASSERT_FALSE(cpu);
    EXPECT_EQ(describe(cpu.error()), "Vision does not offer a GPU for its segmentation compute stage.");

    // The mask's pixel format shows only once a mask comes back, so here make succeeds and the
    // first frame fails.
    auto masker = VisionFrameMaskerFactory(deterministic(halfMask)).make(maskerContext({}));
    ASSERT_TRUE(masker);
    auto mask = (*masker)->mask(discFrame());
    ASSERT_FALSE(mask);
    EXPECT_EQ(describe(mask.error()), "Vision returned mask pixel format 1278226536; R32Float is required.");
}

TEST(VisionFrameMaskerFactory, ModelIds) {
    VisionFrameMaskerFactory factory(deterministic());
    auto vision = factory.make(maskerContext({}, "vision"));
    auto automatic = factory.make(maskerContext({}, "auto"));
    ASSERT_TRUE(vision);
    ASSERT_TRUE(automatic);
    // The factory returns the FrameMasker interface, so the cast is what shows that "vision" and
    // "auto" both lead to a VisionMatter.
    EXPECT_NE(dynamic_cast<VisionMatter*>(vision->get()), nullptr);
    EXPECT_NE(dynamic_cast<VisionMatter*>(automatic->get()), nullptr);
    EXPECT_EQ((*vision)->computeDevices(), (*automatic)->computeDevices());
    // Ids are matched by exact case: "auto" and "vision" are accepted above, but "Auto" and
    // "VISION" are refused like an unknown name.
    for (std::string id : {"Auto", "rvm", "VISION"}) {
        auto refused = factory.make(maskerContext({}, id));
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(describe(refused.error()), "KIVCutout does not include the " + id + " masker.");
    }
}

TEST(VisionFrameMaskerFactory, SystemSegmenterChoice) {
    // An empty data directory keeps a model installed on the test machine from being found, so the
    // missing-model refusal doesn't depend on the machine.
    testsupport::TempDir empty;
    const char* savedSwitch = std::getenv("KIV_TEST_SEGMENTER");
    // The values are copied at once, because setenv and unsetenv may invalidate what getenv
    // returned. After that the pointers serve only to tell an unset variable from an empty one.
    const std::string saved = savedSwitch ? savedSwitch : "";
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const std::string data = savedData ? savedData : "";
    ::setenv("XDG_DATA_HOME", empty.path().c_str(), 1);
    ::unsetenv("KIV_TEST_SEGMENTER");
    auto missing = VisionFrameMaskerFactory().make(maskerContext({}));
    ::setenv("KIV_TEST_SEGMENTER", "deterministic", 1);
    auto chosen = VisionFrameMaskerFactory().make(maskerContext({}));
    // The environment is restored before the first ASSERT, since a failed one returns from the
    // test and would leave the changes to later tests in the process.
    savedSwitch ? ::setenv("KIV_TEST_SEGMENTER", saved.c_str(), 1) : ::unsetenv("KIV_TEST_SEGMENTER");
    savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");

    ASSERT_FALSE(missing);
    EXPECT_EQ(describe(missing.error()),
              "Subject lifting needs its segmentation model, which is not installed: run "
              "scripts/install-subject-model.");
    ASSERT_TRUE(chosen) << describe(chosen.error());
    auto mask = (*chosen)->mask(discFrame());
    ASSERT_TRUE(mask);
    EXPECT_GE(discIoU(*mask), 0.99);
}

}  // namespace
}  // namespace kiv::cutout
