#include "kiv/ui/global_coordinates.hpp"

namespace kiv::ui {

GlobalCoordinates GlobalCoordinates::of(const std::vector<capture::ScreenInfo>& screens) {
    return GlobalCoordinates(screens.empty() ? foundation::Rect{} : screens.front().frame);
}

// Both systems share the first screen's left edge; y mirrors about the first screen's bottom edge,
// which is 0 in the panels' system.
foundation::Point GlobalCoordinates::fromQt(foundation::Point point) const {
    return {point.x - firstScreen_.minX(), firstScreen_.maxY() - point.y};
}

foundation::Point GlobalCoordinates::toQt(foundation::Point point) const {
    return {point.x + firstScreen_.minX(), firstScreen_.maxY() - point.y};
}

foundation::Rect GlobalCoordinates::fromQt(const foundation::Rect& rect) const {
    const foundation::Rect r = rect.standardized();
    return {fromQt(foundation::Point{r.minX(), r.maxY()}), r.size};
}

foundation::Rect GlobalCoordinates::toQt(const foundation::Rect& rect) const {
    const foundation::Rect r = rect.standardized();
    return {toQt(foundation::Point{r.minX(), r.maxY()}), r.size};
}

}  // namespace kiv::ui
