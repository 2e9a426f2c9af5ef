#pragma once
// What the screen recorder records: a whole display, one window, or an area of one display.
//
// A source carries the display or window it was built from, as one reading of the shareable
// content saw it, so it is built anew each time the content is read; its `id` is what stays the
// same across readings, and identity is the id alone.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/recorder/capture/recording_area.hpp"

namespace kiv::recorder {

class CaptureSource {
  public:
    struct Display {
        capture::ShareableDisplay display;
        // An application whose windows are left out of the recording.
        std::optional<capture::ShareableApplication> excluding;
    };
    struct Window {
        capture::ShareableWindow window;
    };
    struct Area {
        capture::ShareableDisplay display;
        RecordingArea area;
        std::optional<capture::ShareableApplication> excluding;
    };

    static CaptureSource display(capture::ShareableDisplay display,
                                 std::optional<capture::ShareableApplication> excluding = std::nullopt);
    static CaptureSource window(capture::ShareableWindow window);
    static CaptureSource area(capture::ShareableDisplay display, RecordingArea area,
                              std::optional<capture::ShareableApplication> excluding = std::nullopt);

    const std::variant<Display, Window, Area>& kind() const { return kind_; }
    const Display* asDisplay() const { return std::get_if<Display>(&kind_); }
    const Window* asWindow() const { return std::get_if<Window>(&kind_); }
    const Area* asArea() const { return std::get_if<Area>(&kind_); }

    // "display:<displayID>", "window:<windowID>" or "area:<displayID>:<x>,<y>,<width>,<height>",
    // the rectangle standardised and each value truncated toward zero.
    std::string id() const;

    // The source menu's title. A display takes the name of the first screen of `screens` with its
    // identifier ("Display" when none has it); a window "<application> — <title>" (the application
    // "Window" when it has none, the title left out when empty); an area "Area <w> × <h>" with
    // its picture size in pixels.
    std::string name(std::span<const capture::ScreenInfo> screens) const;

    // What a capture stream of this source records. An area's filter covers its whole display;
    // the screen recorder narrows it to the area.
    capture::ContentFilter filter() const;

    // The same source, with our own application's windows left out of a display or an area. A
    // window is returned as it is without asking the provider; a provider that cannot answer, or
    // does not list our application, leaves the source as it is.
    CaptureSource excludingOwnApplication(capture::ShareableContentProvider& provider) const;

    bool operator==(const CaptureSource& other) const { return id() == other.id(); }

  private:
    explicit CaptureSource(std::variant<Display, Window, Area> kind) : kind_(std::move(kind)) {}
    std::variant<Display, Window, Area> kind_;
};

// The sources offered for a reading of the shareable content: one per display, in order, each
// leaving out the windows of our own application (when the content lists it), then one per
// offered window (capture::offeredWindows).
std::vector<CaptureSource> shareableSources(const capture::ShareableContent& content, int32_t ownProcessID);

}  // namespace kiv::recorder

template <>
struct std::hash<kiv::recorder::CaptureSource> {
    size_t operator()(const kiv::recorder::CaptureSource& source) const {
        return std::hash<std::string>{}(source.id());
    }
};
