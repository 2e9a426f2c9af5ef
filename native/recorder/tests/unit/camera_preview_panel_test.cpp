// Where the camera preview goes and how large it is, as numbers.
#include <gtest/gtest.h>

#include "kiv/recorder/Panel/camera_preview_panel.hpp"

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
        const Rect frame = CameraPreviewFrame::frame(c.scale, c.topRight, c.within);
        EXPECT_DOUBLE_EQ(frame.origin.x, c.frame.origin.x);
        EXPECT_DOUBLE_EQ(frame.origin.y, c.frame.origin.y);
        EXPECT_DOUBLE_EQ(frame.size.width, c.frame.size.width);
        EXPECT_DOUBLE_EQ(frame.size.height, c.frame.size.height);
    }
}

}  // namespace
}  // namespace kiv::recorder
