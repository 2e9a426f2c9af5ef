#pragma once
// What the screen can be captured as: the displays, the windows with the applications that own
// them, and the screen list the menus name displays by. A provider reads them from the window
// system on every call, so each answer is a fresh snapshot; nothing in it stays in step with the
// screen afterwards.
//
// Positions and sizes are in points of the global display space, which on X11 is the root
// window's coordinate space (origin at its top-left corner, y down). X11 has no backing scale, so
// its points are pixels and every scale it reports is 1; other providers (the fake one) may
// report other scales.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::capture {

// A running application, known by the process that owns its windows.
struct ShareableApplication {
    // 0 when the window system does not say which process it is.
    int32_t processID = 0;
    // The application's name (on X11 the class of its windows' WM_CLASS).
    std::string applicationName;
    bool operator==(const ShareableApplication&) const = default;
};

struct ShareableDisplay {
    // Stable while the display stays connected; a screen of the screen list with the same value
    // is this display.
    uint32_t displayID = 0;
    foundation::Rect frame;
    // Pixels per point.
    double pointPixelScale = 1;

    double width() const { return frame.width(); }
    double height() const { return frame.height(); }
    bool operator==(const ShareableDisplay&) const = default;
};

struct ShareableWindow {
    uint32_t windowID = 0;
    foundation::Rect frame;
    // Absent when the window has no title at all; it may also be present and empty.
    std::optional<std::string> title;
    std::optional<ShareableApplication> owningApplication;
    // Shown on a display now (mapped and not hidden behind an unmapped parent).
    bool isOnScreen = false;
    // Pixels per point of the display the window is shown on.
    double pointPixelScale = 1;
    bool operator==(const ShareableWindow&) const = default;
};

struct ShareableContent {
    // The main display first.
    std::vector<ShareableDisplay> displays;
    // In the order the window system lists them.
    std::vector<ShareableWindow> windows;
    // One entry per process that owns a listed window or, when off-screen windows were left out,
    // one that is not listed: so our own application is found even while its windows are hidden.
    std::vector<ShareableApplication> applications;
};

// One screen of the platform's screen list, the main screen first.
struct ScreenInfo {
    // Absent for a screen the window system gives no identifier for.
    std::optional<uint32_t> displayID;
    std::string localizedName;
    foundation::Rect frame;
    double backingScaleFactor = 1;
    // The part of the frame that windows may use: without the desktop's own panels and docks.
    // Equal to the frame where nothing is reserved.
    foundation::Rect visibleFrame{};
    bool operator==(const ScreenInfo&) const = default;
};

// A still picture of part of the display: rows of `width` opaque pixels 0xFFRRGGBB, top to bottom.
struct DesktopStill {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

struct ContentQuery {
    // Leave out windows that are not shown now (unmapped, minimised, on another desktop).
    bool onScreenWindowsOnly = true;
};

class ShareableContentProvider {
  public:
    virtual ~ShareableContentProvider() = default;

    // Fails when the window system cannot be asked (no display to connect to).
    virtual foundation::Result<ShareableContent> content(const ContentQuery& query) = 0;
    // The screen list; empty when the window system cannot be asked.
    virtual std::vector<ScreenInfo> screens() = 0;
    // The process whose windows count as our own.
    virtual int32_t ownProcessID() const = 0;

    // Runs `changed` each time the screen list may have changed (a screen added, removed, moved or
    // resized, or its visible frame changed), on a thread of the provider's choosing, until the
    // returned watch is dropped; dropping it waits for a call under way. A provider that cannot
    // tell gives a watch that never calls.
    virtual std::shared_ptr<void> watchScreens(std::function<void()> changed);

    // `area` (points of the global display space) as the windows beneath our own paint it: the
    // desktop without the windows of ownProcessID(). Waits up to `wait` for windows to paint again
    // what ours covered. None when the provider cannot tell what lies beneath. Any thread.
    virtual std::optional<DesktopStill> desktopStill(const foundation::Rect& area,
                                                     std::chrono::milliseconds wait);
};

// Windows smaller than this on either side are too small to be worth offering for recording.
inline constexpr double kMinimumOfferedWindowSide = 80;

// The windows offered for recording, in their order: at least kMinimumOfferedWindowSide points on
// both sides and not owned by `ownProcessID` (a window whose owner is unknown stays in).
std::vector<ShareableWindow> offeredWindows(const ShareableContent& content, int32_t ownProcessID);

// The first application of the content owned by `processID`.
std::optional<ShareableApplication> applicationWithProcessID(const ShareableContent& content,
                                                             int32_t processID);

// What a capture stream records: one window on its own, or a whole display without the windows
// of some applications.
class ContentFilter {
  public:
    static ContentFilter window(ShareableWindow window);
    static ContentFilter display(ShareableDisplay display, std::vector<ShareableApplication> excluding);

    const std::optional<ShareableWindow>& capturedWindow() const { return window_; }
    const std::optional<ShareableDisplay>& capturedDisplay() const { return display_; }
    const std::vector<ShareableApplication>& excludedApplications() const { return excluded_; }

    // Where the captured content lies, in points of the global display space.
    foundation::Rect contentRect() const;
    // Pixels per point of the captured content.
    double pointPixelScale() const;

    bool operator==(const ContentFilter&) const = default;

  private:
    ContentFilter() = default;
    std::optional<ShareableWindow> window_;
    std::optional<ShareableDisplay> display_;
    std::vector<ShareableApplication> excluded_;
};

}  // namespace kiv::capture
