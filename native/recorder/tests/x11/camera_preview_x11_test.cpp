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
    const auto folder = testsupport::binaryDir() / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(ui::saveScreenPicture(folder / "camera-preview.png"));
}

}  // namespace
}  // namespace kiv::recorder
