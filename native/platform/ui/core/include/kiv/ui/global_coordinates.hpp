#pragma once
// The one conversion between the two global coordinate systems in use:
//
// - Qt's: origin at the top-left corner of the desktop, y growing downwards (the screen list's
//   frames are in these);
// - the panels' geometry: origin at the bottom-left corner of the first screen, y growing upwards.
#include <vector>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/geometry.hpp"

namespace kiv::ui {

class GlobalCoordinates {
  public:
    // `firstScreen`: the frame of the first screen in Qt's coordinates.
    explicit GlobalCoordinates(const foundation::Rect& firstScreen) : firstScreen_(firstScreen) {}
    // For the first screen of the list; a list without screens gives a first screen at the origin
    // with no height.
    static GlobalCoordinates of(const std::vector<capture::ScreenInfo>& screens);

    foundation::Point fromQt(foundation::Point point) const;
    foundation::Point toQt(foundation::Point point) const;
    // A rectangle keeps its size; its lower edge in one system is its upper edge in the other.
    foundation::Rect fromQt(const foundation::Rect& rect) const;
    foundation::Rect toQt(const foundation::Rect& rect) const;

  private:
    foundation::Rect firstScreen_;
};

}  // namespace kiv::ui
