#pragma once
// The shareable content of an X11 display.
//
// Displays are the XRandR monitors (the primary one first), each identified by the atom of its
// monitor name ("DP-1", "screen"...), which stays the same while the monitor exists; without
// XRandR monitors the whole root window is one display named "screen".
//
// Windows are the window manager's clients (_NET_CLIENT_LIST) when an EWMH window manager runs
// (its _NET_SUPPORTING_WM_CHECK window is alive). Without one, as on a bare virtual display, the
// top-level children of the root window stand in for the client list: override-redirect windows
// (menus, tooltips) and input-only windows are skipped, and under a window manager that does not
// publish a client list the client inside each frame (the window carrying WM_STATE) is taken.
// A window's title is _NET_WM_NAME, else WM_NAME; its application is named by WM_CLASS (the
// class, else the instance) and its process is _NET_WM_PID.
#include <sys/types.h>
#include <unistd.h>
#include <string>

#include "kiv/capture/shareable_content.hpp"

namespace kiv::capture {

class X11ShareableContentProvider final : public ShareableContentProvider {
  public:
    // `displayName` as XOpenDisplay takes it; empty means $DISPLAY. Every call opens its own
    // connection and closes it before returning, so the provider holds nothing between calls.
    explicit X11ShareableContentProvider(std::string displayName = {},
                                         int32_t ownProcessID = static_cast<int32_t>(::getpid()));

    foundation::Result<ShareableContent> content(const ContentQuery& query) override;
    // A screen's visible frame is its frame less what lies outside the work area the window
    // manager publishes (_NET_WORKAREA of the current desktop); X11 has one work area for all
    // monitors, so a panel on one monitor only trims the others where the area says so.
    std::vector<ScreenInfo> screens() override;
    int32_t ownProcessID() const override { return ownProcessID_; }
    // Watches on a connection and thread of its own: XRandR's screen, output and CRTC changes and
    // the work area property of the root window. Without a display the watch never calls.
    std::shared_ptr<void> watchScreens(std::function<void()> changed) override;
    // Composed from the windows' own contents (the Composite extension), with the desktop's
    // wallpaper (_XROOTPMAP_ID) or black where no window lies; none without the extension.
    std::optional<DesktopStill> desktopStill(const foundation::Rect& area,
                                             std::chrono::milliseconds wait) override;

  private:
    std::string displayName_;
    int32_t ownProcessID_;
};

}  // namespace kiv::capture
