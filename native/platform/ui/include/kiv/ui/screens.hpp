#pragma once
// The screens as the panels see them: the capture module's screen list (frame, visible frame,
// backing scale, display identifier), the screen a Qt screen is, the change signal on the main
// thread, and the coordinates of Qt's own screens.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/ui/global_coordinates.hpp"

class QScreen;

namespace kiv::ui {

// For Qt's first screen.
GlobalCoordinates qtScreenCoordinates();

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
