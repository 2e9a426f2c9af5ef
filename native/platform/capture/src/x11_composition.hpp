#pragma once
// Pictures made from the windows' own contents rather than from the screen as shown: with the
// Composite extension every redirected window keeps its whole contents in a pixmap of its own
// (named with XCompositeNameWindowPixmap), whatever covers it, and Render composes those pixmaps.
// Redirection is automatic, so the server still paints the screen as before.
//
// Each object belongs to the thread that uses its connection. Every call that sends requests runs
// inside the caller's ErrorTrap (windows come and go between two requests), which it may ask
// whether something failed; the objects never take a trap themselves, since traps do not nest.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrender.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "x11_handles.hpp"

namespace kiv::capture::x11 {

// Whether the server names window pixmaps (Composite 0.2 or later) and has Render.
bool canCompose(Display* display);

// Windows whose clients were told to paint parts of them again (cleared with exposures), followed
// through the Damage extension until they have painted those parts or kWait has passed (a client
// that does not answer). Without the extension nothing is waited for.
class RepaintWatch {
  public:
    static constexpr std::chrono::milliseconds kWait{1500};

    explicit RepaintWatch(Display* display);
    ~RepaintWatch();
    RepaintWatch(const RepaintWatch&) = delete;
    RepaintWatch& operator=(const RepaintWatch&) = delete;

    // Whether the server reports painting; without it add() and start() do nothing.
    bool available() const { return event_ != 0; }
    // Waits for `window` to paint `left` (in its own coordinates), which the watch takes.
    void add(Window window, _XRegion* left);
    // Starts following the windows added, once their exposures have been sent.
    void start();
    // Takes the event when it reports painting.
    bool follow(const XEvent& event);
    // A window no longer shown (or destroyed, when the server has dropped its damage) is not waited for.
    void forget(Window window, bool destroyed = false);
    // Whether some window is still to paint, within the wait.
    bool waiting();

  private:
    struct Repaint {
        Window id = None;
        Damage damage = None;
        std::unique_ptr<_XRegion, int (*)(_XRegion*)> left{nullptr, XDestroyRegion};
    };
    Display* display_;
    int event_ = 0;
    std::vector<Repaint> repaints_;
    unsigned long createdSerial_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// The desktop as its top-level windows paint it, bottom to top, without the windows of some
// processes: where they stand, what lies under them shows. The root's own background is the
// desktop's wallpaper pixmap (_XROOTPMAP_ID) where one is published, else black: the screen as
// shown cannot tell it apart from the windows drawn over it. Windows are taken by their bounding
// rectangles (shapes are not applied); windows with an alpha channel are blended over what lies
// under them.
//
// A window's pixmap starts as a copy of the screen where it stands, with whatever covered it then
// (this program's own windows among them) until its client paints it again. The composer has the
// covered parts exposed when it redirects and makes no picture until the clients have painted them
// (see RepaintWatch).
class DesktopComposer {
  public:
    // Redirects the root's children and starts following the stacking; none when the server
    // refused.
    static std::unique_ptr<DesktopComposer> make(Display* display, std::vector<int32_t> excludedProcesses,
                                                 ErrorTrap& trap);
    ~DesktopComposer();
    DesktopComposer(const DesktopComposer&) = delete;
    DesktopComposer& operator=(const DesktopComposer&) = delete;

    // Composes the part of the root window at (x, y) of width × height into a pixmap of the
    // default depth, which stays the composer's, and returns it. Windows that changed since the
    // last call are read again first. None while windows are still repainting what covered them
    // when they were redirected.
    Pixmap compose(int x, int y, int width, int height, ErrorTrap& trap);

  private:
    struct Tracked;
    void exposeCovered(ErrorTrap& trap);
    DesktopComposer(Display* display, std::vector<int32_t> excludedProcesses);
    void follow(const XEvent& event);
    void refresh(Tracked& window, ErrorTrap& trap);
    void release(Tracked& window);
    void readWallpaper(ErrorTrap& trap);
    Tracked* find(Window window);
    void restack(Window window, Window above);

    Display* display_;
    Window root_;
    std::vector<int32_t> excluded_;
    Atom wallpaperAtom_;
    Atom pidAtom_;
    RepaintWatch repaints_;
    // Bottom to top, as the server stacks them.
    std::vector<Tracked> windows_;
    Picture wallpaper_ = None;
    bool wallpaperStale_ = true;
    Pixmap target_ = None;
    Picture targetPicture_ = None;
    int targetWidth_ = 0;
    int targetHeight_ = 0;
};

// The part of the root window at (x, y) of width × height as its windows paint it without the
// windows of `excludedProcess`, as rows of opaque pixels 0xFFRRGGBB: what the screen would show
// without them. Waits up to `wait` for the windows to paint what those covered. None when the server
// cannot compose the windows or they did not paint in time. Takes its own error traps.
std::optional<std::vector<uint32_t>> desktopWithout(Display* display, int32_t excludedProcess, int x, int y,
                                                    int width, int height, std::chrono::milliseconds wait);

// One window's own contents, whole, whatever lies over it or off the screen; it follows resizes.
class WindowContents {
  public:
    // Redirects the window; none when the server refused (the window went away).
    static std::unique_ptr<WindowContents> make(Display* display, Window window, ErrorTrap& trap);
    ~WindowContents();
    WindowContents(const WindowContents&) = delete;
    WindowContents& operator=(const WindowContents&) = delete;

    struct Source {
        Drawable drawable = None;
        // Where the window's inside (within its border) starts in the drawable.
        int x = 0;
        int y = 0;
    };
    // A drawable of the default depth holding the window's inside of width × height; none while
    // the window is not shown or is still painting what covered it when it was redirected.
    std::optional<Source> contents(int width, int height, ErrorTrap& trap);

  private:
    WindowContents(Display* display, Window window)
        : display_(display), window_(window), repaints_(display) {}
    void release();

    Display* display_;
    Window window_;
    // The window's pixmap starts with what covered it: no contents until its client has painted it.
    RepaintWatch repaints_;
    int depth_ = 0;
    int border_ = 0;
    XRenderPictFormat* format_ = nullptr;
    Pixmap pixmap_ = None;
    // For a window whose depth is not the screen's: its contents converted by Render.
    Pixmap converted_ = None;
    int convertedWidth_ = 0;
    int convertedHeight_ = 0;
};

}  // namespace kiv::capture::x11
