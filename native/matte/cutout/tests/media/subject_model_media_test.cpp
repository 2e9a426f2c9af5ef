// The platform masker over the installed segmentation model (scripts/install-subject-model); skipped
// where the model is not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kiv/cutout/frame_masker.hpp"

namespace kiv::cutout {
namespace {
using compute::BGRA8;
using compute::PlaneView;

// Paints a synthetic figure on a gradient, asks the platform masker for that one frame's mask and
// scores the mask by intersection over union. inFigure is both the stencil for the painting and
// the reference for the score, so the two agree pixel for pixel. The masker is made with
// KIV_TEST_SEGMENTER unset, and the variable is put back right after.
constexpr int32_t kW = 640, kH = 480;

// A 320 x 320 figure (a head over a rounded body) centred on the frame.
bool inFigure(int32_t x, int32_t y) {
    const double cx = kW / 2.0, top = (kH - 320) / 2.0;
    const double px = x + 0.5, py = y + 0.5;
    const bool head = std::hypot(px - cx, py - (top + 60)) <= 60;
    // With top at 80 the head's circle ends at y 200, where the body begins: the upper half of an
    // ellipse centred on (320, 400), cut flat there.
    const double bx = (px - cx) / 130, by = (py - (top + 320)) / 200;
    const bool body = py <= top + 320 && py >= top + 120 && bx * bx + by * by <= 1;
    return head || body;
}

media::PixelBuffer figureOnGradient() {
    auto buffer = media::PixelBuffer::create(kW, kH, media::PixelFormat::bgra).value();
    auto view = *PlaneView<BGRA8>::of(buffer);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            // Integer steps from 150 to 239 (90 * 639 / 640 is 89), so neither shade nor shade -
            // 10 leaves the byte's range.
            const auto shade = uint8_t(150 + 90 * x / kW);
            view.at(x, y) =
                inFigure(x, y) ? BGRA8{60, 40, 170, 255} : BGRA8{shade, uint8_t(shade - 10), 120, 255};
        }
    return buffer;
}

TEST(SubjectModelMedia, FigureOnAGradient) {
    const auto folder = subjectModelFolder();
    if (folder.empty() || !std::filesystem::exists(folder / ml::kModelFileName)) {
        GTEST_SKIP() << "the subject segmentation model is not installed";
    }
    const char* saved = std::getenv("KIV_TEST_SEGMENTER");
    // Copied, because the pointer from getenv may not outlive the unsetenv.
    const std::string choice = saved ? saved : "";
    ::unsetenv("KIV_TEST_SEGMENTER");
    auto context = FrameMaskerFactoryContext::make("auto", kW, kH, {}, std::nullopt, "figure.mov");
    ASSERT_TRUE(context);
    auto masker = VisionFrameMaskerFactory().make(*context);
    // Before the check of the masker: a failing ASSERT returns at once and would skip it.
    if (saved) ::setenv("KIV_TEST_SEGMENTER", choice.c_str(), 1);
    ASSERT_TRUE(masker) << describe(masker.error());
    EXPECT_EQ((*masker)->computeDevices().at("segmentation"), "CPU compute device");
    auto mask = (*masker)->mask(figureOnGradient());
    ASSERT_TRUE(mask) << describe(mask.error());
    ASSERT_EQ(mask->width(), kW);
    ASSERT_EQ(mask->height(), kH);
    auto view = *PlaneView<float>::of(*mask);
    int both = 0, either = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const bool m = view.at(x, y) >= 0.5f, f = inFigure(x, y);
            both += m && f;
            either += m || f;
        }
    const double iou = double(both) / either;
    RecordProperty("iou", std::to_string(iou));
    EXPECT_GE(iou, 0.95);
}

}  // namespace
}  // namespace kiv::cutout
