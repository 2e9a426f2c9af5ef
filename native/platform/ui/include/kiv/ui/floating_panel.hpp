#pragma once
// Floating panels: frameless tool windows that stay above ordinary windows, for the recorder's
// control panel and its overlays.
//
// X11 has no window levels. A panel above the normal level asks the window manager to keep it above
// ordinary windows (_NET_WM_STATE_ABOVE); among this process's own panels the levels are kept by
// restacking: after a panel is shown, mapped or restacked, no panel stays below one of a lower level
// (through _NET_RESTACK_WINDOW where a window manager runs, by restacking the windows directly where
// none does). Panels of one level keep the order the display gives them. Nothing is ordered above
// the desktop's own panels. A window manager that honours sticky windows shows a panel on every
// desktop. Nothing keeps a window out of a screen capture on X11: the flag is recorded for the code
// that decides what a capture leaves out, and read back here.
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

// Makes `window` (a top-level widget) a floating panel: a frameless tool window with a
// translucent background and no shadow. The window's alpha channel is chosen as it is first shown:
// a window shown before this call must have been made translucent before then. Its window flags change only where they differ, so a
// shown panel is not hidden and shown again when nothing changed; a shown panel whose flags do
// change is shown again. Main thread.
void makeFloatingPanel(QWidget& window, const FloatingPanelOptions& options);

// The options `window` was last made a floating panel with; the default ones when it never was.
FloatingPanelOptions floatingPanelOptions(const QWidget& window);
bool isFloatingPanel(const QWidget& window);

}  // namespace kiv::ui
