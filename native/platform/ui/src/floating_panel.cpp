#include "kiv/ui/floating_panel.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "kiv/x11/x11_display.hpp"
#include "qt_x11.hpp"

namespace kiv::ui {
namespace {

constexpr const char* kOptionsProperty = "kivFloatingPanel";
constexpr const char* kLevelProperty = "kivFloatingPanelLevel";
constexpr const char* kFlagsProperty = "kivFloatingPanelFlags";
constexpr const char* kStickyWatchName = "kivFloatingPanelSticky";
constexpr unsigned long kAllDesktops = 0xFFFFFFFFUL;

enum FlagBits : unsigned {
    takesFocusBit = 1,
    clickThroughBit = 2,
    onAllDesktopsBit = 4,
    excludedFromCaptureBit = 8,
    ignoresWindowCyclingBit = 16,
};

Display* x11Display() {
    return qtX11Display();
}

// The X window that shows `window` now. Qt may replace a widget's native window when its flags
// change and keep handing out the old one as the widget's id; the window handle has the current one.
Window nativeWindow(QWidget& window) {
    window.winId();  // makes the native window where there is none yet
    const QWindow* handle = window.windowHandle();
    return handle ? static_cast<Window>(handle->winId()) : 0;
}

// Asks the window manager to show the window on every desktop (EWMH): the property for a window
// not yet managed, the message for one that is.
void stickToAllDesktops(QWidget& window) {
    Display* display = x11Display();
    if (!display) return;
    const Window id = nativeWindow(window);
    if (!id) return;
    const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    const long all = static_cast<long>(kAllDesktops);
    XChangeProperty(display, id, desktop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&all), 1);
    if (window.isVisible()) {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = id;
        message.xclient.message_type = desktop;
        message.xclient.format = 32;
        message.xclient.data.l[0] = all;
        message.xclient.data.l[1] = 2;  // a request from a pager or tool, not the application's own
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &message);
    }
    XFlush(display);
}

// Adds the states that keep the window out of the taskbar, the pager and window cycling (EWMH) to
// the window's state property before it is mapped; Qt merges its own states into the property as it
// maps the window.
void skipWindowCycling(QWidget& window) {
    Display* display = x11Display();
    if (!display) return;
    const Window id = nativeWindow(window);
    if (!id) return;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    std::vector<Atom> states;
    if (auto atoms = x11::readLongs(display, id, state, XA_ATOM, 1024))
        states.assign(atoms->begin(), atoms->end());
    bool added = false;
    for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const Atom skip = XInternAtom(display, name, False);
        if (std::find(states.begin(), states.end(), skip) != states.end()) continue;
        states.push_back(skip);
        added = true;
    }
    if (!added) return;
    XChangeProperty(display, id, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    XFlush(display);
}

// Qt makes a new native window when the flags change and may drop the property with the old one:
// each show asks again.
class StickyWatch : public QObject {
  public:
    explicit StickyWatch(QWidget& window) : QObject(&window), window_(window) {
        setObjectName(QLatin1String(kStickyWatchName));
        window.installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Show) stickToAllDesktops(window_);
        return false;
    }

  private:
    QWidget& window_;
};

// The window manager that runs on the display, if one does (EWMH): the root's
// _NET_SUPPORTING_WM_CHECK names a window whose own property names itself.
bool windowManagerRuns(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    auto readWindow = [&](Window on) -> std::optional<Window> {
        const auto windows = x11::readLongs(display, on, check, XA_WINDOW, 1);
        if (!windows || windows->size() != 1) return std::nullopt;
        return static_cast<Window>(windows->front());
    };
    const auto named = readWindow(DefaultRootWindow(display));
    if (!named) return false;
    x11::ErrorTrap trap(display);  // a window manager that has gone leaves a stale name behind
    const auto self = readWindow(*named);
    return !trap.failed() && self == named;
}

// This process's top-level windows as the display stacks them, bottom to top: the window manager's
// stacking list where one runs (it reparents windows into frames of its own), else the root's
// children.
std::vector<Window> stackingOrder(Display* display, bool managed) {
    std::vector<Window> order;
    const Window root = DefaultRootWindow(display);
    if (managed) {
        const Atom list = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
        if (auto windows = x11::readLongs(display, root, list, XA_WINDOW, 65536))
            order.assign(windows->begin(), windows->end());
        return order;
    }
    Window rootOut = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &rootOut, &parent, &children, &count)) {
        const x11::XMemory<Window> owned(children);
        order.assign(children, children + count);
    }
    return order;
}

// Keeps this process's floating panels stacked by their levels: a panel of a higher level is never
// below one of a lower level, whichever was shown or raised last. Panels of one level keep the
// order the display gave them. Checked after a panel is shown and whenever the display tells of a
// panel that was mapped or restacked.
class PanelStacking : public QObject, public QAbstractNativeEventFilter {
  public:
    static PanelStacking& instance() {
        static QPointer<PanelStacking> stacking;
        if (!stacking) stacking = new PanelStacking;
        return *stacking;
    }

    void add(QWidget& window) {
        if (std::find(windows_.begin(), windows_.end(), &window) == windows_.end()) {
            windows_.emplace_back(&window);
            window.installEventFilter(this);
        }
        schedule();
    }

    void schedule() {
        if (scheduled_) return;
        scheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            scheduled_ = false;
            restack();
        });
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        xcb_window_t window = XCB_NONE;
        switch (event->response_type & 0x7F) {
            case XCB_CONFIGURE_NOTIFY:
                window = reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window;
                break;
            case XCB_MAP_NOTIFY:
                window = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
                break;
            default:
                return false;
        }
        for (const auto& panel : windows_) {
            if (panel && panel->windowHandle() && panel->windowHandle()->winId() == window) {
                schedule();
                break;
            }
        }
        return false;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
        auto* window = static_cast<QWidget*>(watched);
        // The window manager reads the states as the window is mapped, which follows this event.
        if (floatingPanelOptions(*window).ignoresWindowCycling) skipWindowCycling(*window);
        schedule();
        return false;
    }

  private:
    PanelStacking() : QObject(qApp) { qApp->installNativeEventFilter(this); }
    ~PanelStacking() override {
        if (qApp) qApp->removeNativeEventFilter(this);
    }

    void restack() {
        std::erase_if(windows_, [](const QPointer<QWidget>& window) { return !window; });
        Display* display = x11Display();
        if (!display) return;
        std::vector<std::pair<Window, int>> ours;  // shown panels and their levels
        for (const auto& panel : windows_) {
            if (!panel->isVisible() || !isFloatingPanel(*panel) || !panel->windowHandle()) continue;
            ours.emplace_back(static_cast<Window>(panel->windowHandle()->winId()),
                              floatingPanelOptions(*panel).level);
        }
        if (ours.size() < 2) return;
        const bool managed = windowManagerRuns(display);
        std::vector<std::pair<Window, int>> now;  // bottom to top
        for (const Window window : stackingOrder(display, managed)) {
            const auto found = std::find_if(ours.begin(), ours.end(),
                                            [&](const auto& panel) { return panel.first == window; });
            if (found != ours.end()) now.push_back(*found);
        }
        auto wanted = now;
        std::stable_sort(wanted.begin(), wanted.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        if (wanted == now) return;
        std::vector<Window> topFirst;
        for (auto at = wanted.rbegin(); at != wanted.rend(); ++at) topFirst.push_back(at->first);
        if (managed) {
            // Each panel goes right below the one that must be above it (EWMH), asked as a pager
            // asks, which window managers honour more readily than an application's own request.
            const Atom restackAtom = XInternAtom(display, "_NET_RESTACK_WINDOW", False);
            for (std::size_t i = 1; i < topFirst.size(); ++i) {
                XEvent message{};
                message.xclient.type = ClientMessage;
                message.xclient.window = topFirst[i];
                message.xclient.message_type = restackAtom;
                message.xclient.format = 32;
                message.xclient.data.l[0] = 2;
                message.xclient.data.l[1] = static_cast<long>(topFirst[i - 1]);
                message.xclient.data.l[2] = Below;
                XSendEvent(display, DefaultRootWindow(display), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &message);
            }
        } else {
            // The highest panel stays where it is; the others go below it in order.
            XRestackWindows(display, topFirst.data(), static_cast<int>(topFirst.size()));
        }
        XFlush(display);
    }

    std::vector<QPointer<QWidget>> windows_;
    bool scheduled_ = false;
};

}  // namespace

void makeFloatingPanel(QWidget& window, const FloatingPanelOptions& options) {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (options.level > kNormalWindowLevel) flags |= Qt::WindowStaysOnTopHint;
    if (!options.takesFocus) flags |= Qt::WindowDoesNotAcceptFocus;
    if (options.clickThrough) flags |= Qt::WindowTransparentForInput;
    // Before the flags, which may make the native window anew with the alpha channel this asks for.
    window.setAttribute(Qt::WA_TranslucentBackground, true);
    if (window.windowFlags() != flags) {
        // Qt hides a window whose flags change.
        const bool wasVisible = window.isVisible();
        window.setWindowFlags(flags);
        if (wasVisible) window.show();
    }
    window.setAttribute(Qt::WA_ShowWithoutActivating, !options.takesFocus);

    unsigned bits = 0;
    if (options.takesFocus) bits |= takesFocusBit;
    if (options.clickThrough) bits |= clickThroughBit;
    if (options.onAllDesktops) bits |= onAllDesktopsBit;
    if (options.excludedFromCapture) bits |= excludedFromCaptureBit;
    if (options.ignoresWindowCycling) bits |= ignoresWindowCyclingBit;
    window.setProperty(kOptionsProperty, true);
    window.setProperty(kLevelProperty, options.level);
    window.setProperty(kFlagsProperty, bits);

    PanelStacking::instance().add(window);

    QObject* watch = window.findChild<QObject*>(QLatin1String(kStickyWatchName), Qt::FindDirectChildrenOnly);
    if (options.onAllDesktops && !watch) {
        new StickyWatch(window);
        if (window.isVisible()) stickToAllDesktops(window);
    } else if (!options.onAllDesktops && watch) {
        delete watch;
    }
}

FloatingPanelOptions floatingPanelOptions(const QWidget& window) {
    if (!isFloatingPanel(window)) return {};
    const unsigned bits = window.property(kFlagsProperty).toUInt();
    return {window.property(kLevelProperty).toInt(), (bits & takesFocusBit) != 0,
            (bits & clickThroughBit) != 0,           (bits & onAllDesktopsBit) != 0,
            (bits & excludedFromCaptureBit) != 0,    (bits & ignoresWindowCyclingBit) != 0};
}

bool isFloatingPanel(const QWidget& window) {
    return window.property(kOptionsProperty).toBool();
}

}  // namespace kiv::ui
