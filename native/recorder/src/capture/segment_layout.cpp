/*
 * Works out where a capture source lies on the desktop and how many pixels its recording gets:
 * frame and size in points are picked by the kind of source, then scaled and limited by the
 * quality.
 */
#include "kiv/recorder/capture/segment_layout.hpp"

namespace kiv::recorder {

RecordingMouseCollector::Layout segmentLayout(const CaptureSource& source, ScreenQuality quality) {
    const capture::ContentFilter filter = source.filter();
    RecordingMouseCollector::Layout layout;
    foundation::Size points = filter.contentRect().size;
    if (const auto* display = source.asDisplay()) {
        layout.screen = display->display.frame;
        layout.exact = true;
    } else if (const auto* window = source.asWindow()) {
        layout.screen = window->window.frame;
    } else {
        const auto& area = *source.asArea();
        const foundation::Rect rect = area.area.rect.standardized();
        points = rect.size;
        // The area is measured from its display's corner, so that corner is added: x 100 on a
        // display starting at 1920 becomes 2020.
        layout.screen = foundation::Rect::make(rect.minX() + area.display.frame.minX(),
                                               rect.minY() + area.display.frame.minY(), rect.width(), rect.height());
        layout.exact = true;
        layout.overridesFrames = true;
    }
    const double scale = filter.pointPixelScale();
    const RecordingSize size =
        recordingSize({points.width * scale, points.height * scale}, maximumRecordingSize(quality));
    layout.width = size.width;
    layout.height = size.height;
    return layout;
}

}  // namespace kiv::recorder
