/*
 * Places a square by its top right corner, shrunk to fit the given bounds and pushed back inside
 * them.
 */
#include "kiv/recorder/Panel/camera_preview_panel.hpp"

#include <algorithm>

namespace kiv::recorder {

foundation::Rect CameraPreviewFrame::frame(int scale, foundation::Point topRight, const foundation::Rect& within) {
    const double side = std::min({within.height(), within.width(), scale * kSide});
    double x = topRight.x - side;
    if (x < within.minX()) x = within.minX();
    // The side never exceeds the bounds, so this cannot undo the check before it.
    if (x + side > within.maxX()) x = within.maxX() - side;
    double y = topRight.y - side;
    if (y < within.minY()) y = within.minY();
    if (y + side > within.maxY()) y = within.maxY() - side;
    return foundation::Rect::make(x, y, side, side);
}

}  // namespace kiv::recorder
