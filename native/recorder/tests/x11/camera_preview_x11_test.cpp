// The camera preview on the display: the session's pictures appear in the rounded square at the
// top right of the screen, and follow as new pictures come.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/panel/camera_preview_panel.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/test_support.hpp"
#include "pattern_window.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing_support::Rgb;
using testing_support::screenPixel;

// A plain picture of one colour, as the camera delivers it.
struct PlainFrame {
    PlainFrame(uint8_t r, uint8_t g, uint8_t b) : pixels(size_t(kWidth) * kHeight * 4) {
        for (size_t i = 0; i < pixels.size(); i += 4) {
            pixels[i] = b;
            pixels[i + 1] = g;
            pixels[i + 2] = r;
            pixels[i + 3] = 255;
        }
    }
    capture::VideoFrameView view() const {
        return {foundation::fourCharCode("BGRA"), {{pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, pixels.size()}}};
    }
    static constexpr int kWidth = 160, kHeight = 90;
    std::vector<uint8_t> pixels;
};

// A plain 4:2:0 picture (video range) of the size of a 4K camera's, which the preview shows reduced.
struct PlainCameraFrame {
    PlainCameraFrame(uint8_t y, uint8_t cb, uint8_t cr)
        : luma(size_t(kWidth) * kHeight, y), chroma(size_t(kWidth) * kHeight / 2) {
        for (size_t i = 0; i < chroma.size(); i += 2) {
            chroma[i] = cb;
            chroma[i + 1] = cr;
        }
    }
    capture::VideoFrameView view() const {
        return {foundation::fourCharCode("420v"),
                {{luma.data(), kWidth, kHeight, size_t(kWidth), luma.size()},
                 {chroma.data(), kWidth / 2, kHeight / 2, size_t(kWidth), chroma.size()}}};
    }
    static constexpr int kWidth = 3840, kHeight = 2160;
    std::vector<uint8_t> luma, chroma;
};

bool near(const std::optional<Rgb>& colour, int r, int g, int b) {
    return colour && std::abs(colour->r - r) < 40 && std::abs(colour->g - g) < 40 && std::abs(colour->b - b) < 40;
}

TEST(CameraPreviewOnTheDisplay, ShowsTheSessionsPicturesAtTheTopRightOfTheScreen) {
    QWidget control;
    control.setWindowTitle(QStringLiteral("Screen Recorder"));
    control.resize(300, 200);
    control.show();
    capture::FakeCaptureSession session;
    QtCameraPreviewPanel preview;
    preview.show(session, 1);
    ASSERT_TRUE(preview.panel());
    const QRect visible = control.screen()->availableGeometry();
    const QRect placed = preview.panel()->geometry();
    EXPECT_EQ(placed, QRect(visible.right() + 1 - 190, visible.top(), 190, 190));
    const QPoint centre = placed.center();

    const PlainFrame green(0, 220, 0), magenta(220, 0, 220);
    ASSERT_TRUE(session.deliverPreview(green.view()));
    EXPECT_TRUE(ui::processEventsUntil([&] { return near(screenPixel(centre.x(), centre.y()), 0, 220, 0); }, 5s));
    // The corner lies outside the rounded square.
    EXPECT_FALSE(near(screenPixel(placed.left() + 1, placed.top() + 1), 0, 220, 0));

    ASSERT_TRUE(session.deliverPreview(magenta.view()));
    EXPECT_TRUE(
        ui::processEventsUntil([&] { return near(screenPixel(centre.x(), centre.y()), 220, 0, 220); }, 5s));
    // A 4K camera's picture, blue, fills the square as the small ones do.
    const PlainCameraFrame blue(41, 240, 110);
    ASSERT_TRUE(session.deliverPreview(blue.view()));
    EXPECT_TRUE(ui::processEventsUntil([&] { return near(screenPixel(centre.x(), centre.y()), 0, 0, 255); }, 5s));
    EXPECT_TRUE(
        ui::processEventsUntil([&] { return near(screenPixel(placed.left() + 30, centre.y()), 0, 0, 255); }, 5s));
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(ui::saveScreenPicture(folder / "camera-preview.png"));
}

}  // namespace
}  // namespace kiv::recorder
