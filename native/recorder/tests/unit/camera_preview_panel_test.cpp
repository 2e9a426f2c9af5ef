// Where the camera preview goes and how large it is, as numbers.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <chrono>
#include <vector>

#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/panel/camera_preview_panel.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/floating_panel.hpp"

namespace kiv::recorder {
namespace {

using foundation::Point;
using foundation::Rect;

TEST(CameraPreviewFrame, SquareAtTheCornerClampedIntoTheVisibleFrame) {
    struct Case {
        const char* name;
        int scale;
        Point topRight;
        Rect within;
        Rect frame;
    };
    // Here y grows upwards: the visible frame reaches from 25 to 900, and a square's top is its y
    // plus its height.
    const Rect screen = Rect::make(0, 25, 1440, 875);
    const Case cases[] = {
        {"corner of the frame", 1, {1440, 900}, screen, Rect::make(1250, 710, 190, 190)},
        {"grows from the corner", 2, {1440, 900}, screen, Rect::make(1060, 520, 380, 380)},
        {"no higher than the frame", 5, {1000, 825}, Rect::make(0, 25, 1000, 800), Rect::make(200, 25, 800, 800)},
        {"no wider than the frame", 5, {700, 825}, Rect::make(100, 25, 600, 800), Rect::make(100, 225, 600, 600)},
        {"left clamp", 1, {100, 900}, screen, Rect::make(0, 710, 190, 190)},
        {"right clamp", 1, {1600, 900}, screen, Rect::make(1250, 710, 190, 190)},
        {"bottom clamp", 1, {1440, 100}, screen, Rect::make(1250, 25, 190, 190)},
        {"top clamp", 1, {1440, 1200}, screen, Rect::make(1250, 710, 190, 190)},
        {"dragged corner kept", 2, {800, 600}, screen, Rect::make(420, 220, 380, 380)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The side is 190 times the scale, cut to the smaller side of the visible frame, and the
        // square hangs from its top right corner before it is clamped. Scale 5 asks for 950 but
        // gets 600 in a frame 600 wide, so y is 825 - 600 = 225. With the corner at x 100, the
        // left edge would be at 100 - 190 = -90 and is held at 0.
        const Rect frame = CameraPreviewFrame::frame(c.scale, c.topRight, c.within);
        EXPECT_DOUBLE_EQ(frame.origin.x, c.frame.origin.x);
        EXPECT_DOUBLE_EQ(frame.origin.y, c.frame.origin.y);
        EXPECT_DOUBLE_EQ(frame.size.width, c.frame.size.width);
        EXPECT_DOUBLE_EQ(frame.size.height, c.frame.size.height);
    }
}

TEST(CameraPreviewPanel, MadeOnceAtTheScreenCornerAndGrowsFromItsOwnCorner) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect visible = screen->availableGeometry();
    capture::FakeCaptureSession session;
    QtCameraPreviewPanel preview;
    EXPECT_FALSE(preview.panel());

    preview.show(session, 1);
    QWidget* panel = preview.panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowTitle(), "Camera Preview");
    EXPECT_TRUE(panel->isVisible());
    // QRect::right() is the last column inside the rectangle, hence the 1 added before the width
    // is taken off. Widget coordinates grow downwards, so the top of the screen is visible.top().
    EXPECT_EQ(panel->geometry(), QRect(visible.right() + 1 - 190, visible.top(), 190, 190));
    const ui::FloatingPanelOptions options = ui::floatingPanelOptions(*panel);
    EXPECT_TRUE(ui::isFloatingPanel(*panel));
    EXPECT_EQ(options.level, 2);
    EXPECT_FALSE(options.takesFocus);
    EXPECT_TRUE(options.onAllDesktops);

    preview.show(session, 2);
    // The top right corner stays put, so the doubled width moves the left edge by another 190.
    EXPECT_EQ(panel->geometry(), QRect(visible.right() + 1 - 380, visible.top(), 380, 380));

    panel->hide();
    preview.show(session, 1);
    // Hiding does not discard the panel: the next show brings back the same widget at the size
    // then asked for.
    EXPECT_EQ(preview.panel(), panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->geometry(), QRect(visible.right() + 1 - 190, visible.top(), 190, 190));

    // A dragged panel keeps its corner; growing past the screen's left edge is held there.
    panel->move(visible.left() + 100, visible.top() + 200);
    preview.show(session, 2);
    // The moved panel's right edge is at left + 100 + 190 = left + 290. A width of 380 from there
    // would start at left - 90, so it is held at the screen's left edge, while the top stays where
    // it was dragged.
    EXPECT_EQ(panel->geometry(), QRect(visible.left(), visible.top() + 200, 380, 380));
}

TEST(CameraPreviewPanel, PaintsTheSessionsNewestPictureFillingTheSquare) {
    capture::FakeCaptureSession session;
    QtCameraPreviewPanel preview;
    preview.show(session, 1);
    // A wide picture, red in its middle third and blue at its sides: filling the square crops the
    // sides away.
    const int width = 96, height = 32;
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
            // Columns 32 to 63 of 96, a square of 32 by 32 in the middle of the picture.
            const bool middle = x >= width / 3 && x < 2 * width / 3;
            p[0] = middle ? 0 : 255;  // B, G, R, A
            p[1] = 0;
            p[2] = middle ? 255 : 0;
            p[3] = 255;
        }
    }
    // The view points into pixels, which must stay alive until the panel has painted. Each row is
    // 96 * 4 = 384 bytes long.
    capture::VideoFrameView frame{foundation::fourCharCode("BGRA"),
                                  {{pixels.data(), width, height, size_t(width) * 4, pixels.size()}}};
    ASSERT_TRUE(session.deliverPreview(frame));
    ui::processEventsFor(std::chrono::milliseconds(50));
    const QImage shot = preview.panel()->grab().toImage();
    // Filling 190 points from 32 rows scales the picture to 570 wide, so only the red middle third
    // is left in view. Were the whole width fitted in instead, red would cover only about x 63 to
    // 127, and the points at 40 and 150 would not be red.
    for (const QPoint at : {QPoint(95, 95), QPoint(40, 95), QPoint(150, 95)}) {
        const QColor colour = shot.pixelColor(at);
        EXPECT_GT(colour.red(), 200) << at.x();
        EXPECT_LT(colour.blue(), 60) << at.x();
    }
    // Outside the rounded corner only the window's clear background remains.
    EXPECT_LT(shot.pixelColor(1, 1).alpha(), 40);
}

}  // namespace
}  // namespace kiv::recorder
