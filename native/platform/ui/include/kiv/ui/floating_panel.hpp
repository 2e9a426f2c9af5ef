#pragma once
// Floating panels: frameless windows that stay above ordinary windows, for the recorder's control
// panel and its overlays.
//
// X11 has no window levels. A panel is a utility window (EWMH _NET_WM_WINDOW_TYPE_UTILITY) that is
// transient for no other window; one above the normal level asks the window manager to keep it above
// ordinary windows (_NET_WM_STATE_ABOVE). Among this process's own panels the levels are kept by
// restacking: after a panel is shown, mapped or restacked, and whenever the window manager restacks
// its windows, no panel stays below one of a lower level (through _NET_RESTACK_WINDOW where a window
// manager runs, by restacking the windows directly where none does). Panels of one level keep the
// order the display gives them. Nothing is ordered above the desktop's own panels. A window manager
// that honours it shows a panel on every desktop: it is asked once the window is mapped, as a
// window that asks before some window managers see it put it on their last desktop instead. Nothing
// keeps a window out of a screen capture on X11: the flag is recorded for the code that decides what
// a capture leaves out, and read back here.
#include <functional>

class QObject;
class QPainterPath;
class QRect;
class QWidget;

namespace kiv::ui {

// The levels the recorder's windows use, from low to high.
inline constexpr int kNormalWindowLevel = 0;
inline constexpr int kAreaSelectionLevel = 2;
inline constexpr int kFloatingWindowLevel = 3;
inline constexpr int kCountInLevel = 1000;

struct FloatingPanelOptions {
    int level = kFloatingWindowLevel;
    // False: showing the panel does not take the keyboard focus from the active application.
    bool takesFocus = true;
    // The pointer's clicks go through the panel to what lies below it.
    bool clickThrough = false;
    // Shown on every desktop (where the window manager honours it).
    bool onAllDesktops = true;
    // The panel must never appear in a recording of the screen.
    bool excludedFromCapture = false;
    // Left out of the taskbar and the pager, and so out of the window manager's cycling among
    // windows (_NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER).
    bool ignoresWindowCycling = false;
    bool operator==(const FloatingPanelOptions&) const = default;
};

// Makes `window` (a top-level widget) a floating panel: a frameless window with a translucent
// background and no shadow. The window's alpha channel is chosen as it is first shown: a window
// shown before this call must have been made translucent before then. Its window flags change only
// where they differ, so a shown panel is not hidden and shown again when nothing changed; a shown
// panel whose flags do change is shown again. Main thread.
void makeFloatingPanel(QWidget& window, const FloatingPanelOptions& options);

// The options `window` was last made a floating panel with; the default ones when it never was.
FloatingPanelOptions floatingPanelOptions(const QWidget& window);
bool isFloatingPanel(const QWidget& window);

// Gives `window` the outline of what it paints, in its own coordinates. Where no compositing
// manager runs, the window is cut to it (the X Shape extension), since the server shows a
// transparent pixel of a window as black; where one runs, the window stays whole and its alpha
// channel shows what lies beneath, with smooth edges. Follows compositing managers that start or
// stop while the window lives. An empty path removes the outline. Main thread.
void setFloatingPanelShape(QWidget& window, const QPainterPath& shape);

// Where a floating panel that covers the whole of `screen` (in Qt's coordinates) goes. Window managers
// take an undecorated window that covers exactly one monitor for a full-screen one once it has the
// focus, and keep it above every floating panel; where one runs, the window reaches one pixel past an
// edge of the desktop, out of sight. Main thread.
QRect screenCoveringGeometry(const QRect& screen);

// Whether a compositing manager runs on the display: one owns the selection _NET_WM_CM_S<screen>
// (EWMH). False off X11.
bool compositingManagerRuns();

// Calls `changed` on the main thread each time a compositing manager starts or stops, for as long
// as `context` lives. Main thread.
void onCompositingChange(QObject& context, std::function<void()> changed);

}  // namespace kiv::ui
