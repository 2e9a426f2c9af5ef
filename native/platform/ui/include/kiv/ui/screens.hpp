#pragma once
// The screens as the panels see them: the capture module's screen list (frame, visible frame,
// backing scale, display identifier), the screen a Qt screen is, the change signal on the main
// thread, and the one conversion between the two global coordinate systems in use:
//
// - Qt's: origin at the top-left corner of the desktop, y growing downwards (the screen list's
//   frames are in these);
// - the panels' geometry: origin at the bottom-left corner of the first screen, y growing upwards.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/geometry.hpp"

class QScreen;

namespace kiv::ui {

class GlobalCoordinates {
  public:
    // `firstScreen`: the frame of the first screen in Qt's coordinates.
    explicit GlobalCoordinates(const foundation::Rect& firstScreen) : firstScreen_(firstScreen) {}
    // For the first screen of the list; a list without screens gives a first screen at the origin
    // with no height.
    static GlobalCoordinates of(const std::vector<capture::ScreenInfo>& screens);
    // For Qt's first screen.
    static GlobalCoordinates ofQtScreens();

    foundation::Point fromQt(foundation::Point point) const;
    foundation::Point toQt(foundation::Point point) const;
    // A rectangle keeps its size; its lower edge in one system is its upper edge in the other.
    foundation::Rect fromQt(const foundation::Rect& rect) const;
    foundation::Rect toQt(const foundation::Rect& rect) const;

  private:
    foundation::Rect firstScreen_;
};

// The screen of `screens` that `screen` shows: the one with its name, else the one with its
// geometry; none when the list has neither.
std::optional<capture::ScreenInfo> screenInfo(const QScreen& screen,
                                              const std::vector<capture::ScreenInfo>& screens);
// The display identifier of `screen`, the one the capture sources of that monitor carry; none for a
// screen without one.
std::optional<uint32_t> displayID(const QScreen& screen, const std::vector<capture::ScreenInfo>& screens);

// Calls `changed` on the main thread each time the screen list may have changed: the provider's
// watch, and Qt's screens being added, removed, moved or resized. Several changes in one turn of
// the main loop give one call. Made and dropped on the main thread; no call comes after it is gone.
class ScreenChanges {
  public:
    ScreenChanges(capture::ShareableContentProvider& provider, std::function<void()> changed);
    ~ScreenChanges();
    ScreenChanges(const ScreenChanges&) = delete;
    ScreenChanges& operator=(const ScreenChanges&) = delete;

  private:
    class State;
    std::shared_ptr<State> state_;
    std::shared_ptr<void> watch_;
};

}  // namespace kiv::ui
