#include "kiv/ui/floating_panel.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPainterPath>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include "kiv/x11/x11_display.hpp"
#include "qt_x11.hpp"

namespace kiv::ui {
namespace {

constexpr const char* kOptionsProperty = "kivFloatingPanel";
constexpr const char* kLevelProperty = "kivFloatingPanelLevel";
constexpr const char* kFlagsProperty = "kivFloatingPanelFlags";
constexpr const char* kShapeProperty = "kivFloatingPanelShape";
constexpr unsigned long kAllDesktops = 0xFFFFFFFFUL;
// A request sent as a pager or another tool sends it, which window managers honour more readily
// than an application's own (EWMH source indication).
constexpr long kToolSource = 2;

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

Atom atomNamed(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

// The X window that shows `window` now. Qt may replace a widget's native window when its flags
// change and keep handing out the old one as the widget's id; the window handle has the current one.
Window nativeWindow(QWidget& window) {
    window.winId();  // makes the native window where there is none yet
    const QWindow* handle = window.windowHandle();
    return handle ? static_cast<Window>(handle->winId()) : 0;
}

void sendToWindowManager(Display* display, Window window, Atom message, long first, long second,
                         long third = 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = message;
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    event.xclient.data.l[2] = third;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
}

// The window manager that runs on the display, if one does (EWMH): the root's
// _NET_SUPPORTING_WM_CHECK names a window whose own property names itself.
bool windowManagerRuns(Display* display) {
    const Atom check = atomNamed(display, "_NET_SUPPORTING_WM_CHECK");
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

// Whether the window manager lists `feature` among what it supports (EWMH _NET_SUPPORTED).
bool windowManagerSupports(Display* display, Atom feature) {
    const auto supported = x11::readLongs(display, DefaultRootWindow(display),
                                          atomNamed(display, "_NET_SUPPORTED"), XA_ATOM, 4096);
    return supported && std::find(supported->begin(), supported->end(), feature) != supported->end();
}

// Gives Qt's client leader, the unmapped window that names the application's windows as one group,
// the class of `window`: Qt leaves it without one, and window managers that group windows by their
// leader's class find none.
void nameClientLeader(Display* display, Window window) {
    const auto leaders =
        x11::readLongs(display, window, atomNamed(display, "WM_CLIENT_LEADER"), XA_WINDOW, 1);
    if (!leaders || leaders->size() != 1) return;
    const auto leader = static_cast<Window>(leaders->front());
    if (leader == window) return;
    XClassHint named{};
    if (XGetClassHint(display, leader, &named)) {
        XFree(named.res_name);
        XFree(named.res_class);
        return;
    }
    XClassHint own{};
    if (!XGetClassHint(display, window, &own)) return;
    XSetClassHint(display, leader, &own);
    XFree(own.res_name);
    XFree(own.res_class);
}

// What the window manager reads as it maps the window: a utility window (a panel of tools, not a
// document), and the states the panel asks for, merged into those the property holds, which Qt
// merges its own into as it maps the window.
void prepareForMapping(QWidget& window) {
    Display* display = x11Display();
    if (!display) return;
    const Window id = nativeWindow(window);
    if (!id) return;
    const FloatingPanelOptions options = floatingPanelOptions(window);
    const Atom types[] = {atomNamed(display, "_NET_WM_WINDOW_TYPE_UTILITY"),
                          atomNamed(display, "_NET_WM_WINDOW_TYPE_NORMAL")};
    XChangeProperty(display, id, atomNamed(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types), 2);

    const Atom state = atomNamed(display, "_NET_WM_STATE");
    const Atom above = atomNamed(display, "_NET_WM_STATE_ABOVE");
    const Atom skipTaskbar = atomNamed(display, "_NET_WM_STATE_SKIP_TASKBAR");
    const Atom skipPager = atomNamed(display, "_NET_WM_STATE_SKIP_PAGER");
    // Not an EWMH state: some window managers refuse to manage what they do not know.
    const Atom staysOnTop = atomNamed(display, "_NET_WM_STATE_STAYS_ON_TOP");
    std::vector<Atom> states;
    if (auto atoms = x11::readLongs(display, id, state, XA_ATOM, 1024))
        states.assign(atoms->begin(), atoms->end());
    std::erase_if(
        states, [&](Atom a) { return a == above || a == skipTaskbar || a == skipPager || a == staysOnTop; });
    if (options.level > kNormalWindowLevel) states.push_back(above);
    if (options.ignoresWindowCycling) {
        states.push_back(skipTaskbar);
        states.push_back(skipPager);
    }
    XChangeProperty(display, id, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    nameClientLeader(display, id);
    XFlush(display);
}

// Asks the window manager to show a mapped window on every desktop (EWMH). Never asked through the
// property before the window is mapped: a window manager that reads it then may take the value for
// its last desktop and never show the window.
void stickToAllDesktops(QWidget& window) {
    Display* display = x11Display();
    if (!display || !windowManagerRuns(display)) return;
    const Window id = nativeWindow(window);
    if (!id) return;
    sendToWindowManager(display, id, atomNamed(display, "_NET_WM_DESKTOP"), static_cast<long>(kAllDesktops),
                        kToolSource);
    XFlush(display);
}

// This process's top-level windows as the display stacks them, bottom to top: the window manager's
// stacking list where one runs (it reparents windows into frames of its own), else the root's
// children.
std::vector<Window> stackingOrder(Display* display, bool managed) {
    std::vector<Window> order;
    const Window root = DefaultRootWindow(display);
    if (managed) {
        const Atom list = atomNamed(display, "_NET_CLIENT_LIST_STACKING");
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

// The display's own for this process's floating panels: keeps them stacked by their levels (a panel
// of a higher level is never below one of a lower level, whichever was shown or raised last; panels
// of one level keep the order the display gave them), readies them for the window manager as they
// are mapped, and cuts their shapes as compositing managers come and go.
class PanelDisplay : public QObject, public QAbstractNativeEventFilter {
  public:
    static PanelDisplay& instance() {
        static QPointer<PanelDisplay> display;
        if (!display) display = new PanelDisplay;
        return *display;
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

    bool compositing() {
        watchCompositing();
        return compositing_;
    }

    void onCompositingChange(QObject& context, std::function<void()> changed) {
        watchCompositing();
        std::erase_if(listeners_, [](const Listener& listener) { return !listener.context; });
        listeners_.push_back({&context, std::move(changed)});
    }

    void shape(QWidget& window) {
        if (std::find(shaped_.begin(), shaped_.end(), &window) == shaped_.end())
            shaped_.emplace_back(&window);
        applyShape(window, compositing());
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const int type = event->response_type & 0x7F;
        if (fixesEvents_ >= 0 && type == fixesEvents_ + XFixesSelectionNotify) {
            // Owners of other selections the toolkit follows come this way too.
            QTimer::singleShot(0, this, [this] { compositingMayHaveChanged(); });
            return false;
        }
        switch (type) {
            case XCB_CONFIGURE_NOTIFY:
                if (panelShownAs(reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window))
                    schedule();
                return false;
            case XCB_MAP_NOTIFY:
                if (QWidget* panel =
                        panelShownAs(reinterpret_cast<const xcb_map_notify_event_t*>(event)->window)) {
                    if (floatingPanelOptions(*panel).onAllDesktops) stickToAllDesktops(*panel);
                    forgetRequests();
                    schedule();
                }
                return false;
            case XCB_PROPERTY_NOTIFY: {
                // The window manager restacked its windows: one of them may be a panel raised over
                // a higher one by a click.
                const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (stackingAtom_ && changed->atom == stackingAtom_) {
                    stackingChanged_ = true;
                    schedule();
                }
                return false;
            }
            default:
                return false;
        }
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show || !watched->isWidgetType()) return false;
        // The window manager reads the window's properties as it is mapped, which follows this event.
        prepareForMapping(*static_cast<QWidget*>(watched));
        forgetRequests();
        schedule();
        return false;
    }

  private:
    struct Listener {
        QPointer<QObject> context;
        std::function<void()> changed;
    };

    PanelDisplay() : QObject(qApp) {
        qApp->installNativeEventFilter(this);
        if (Display* display = x11Display()) {
            stackingAtom_ = atomNamed(display, "_NET_CLIENT_LIST_STACKING");
            // The window manager's stacking list is a property of the root: its changes are asked
            // for beside what the toolkit asks of the root.
            XWindowAttributes root{};
            if (XGetWindowAttributes(display, DefaultRootWindow(display), &root) &&
                !(root.your_event_mask & PropertyChangeMask)) {
                XSelectInput(display, DefaultRootWindow(display), root.your_event_mask | PropertyChangeMask);
            }
        }
    }
    ~PanelDisplay() override {
        if (qApp) qApp->removeNativeEventFilter(this);
    }

    void forgetRequests() {
        declined_.clear();
        askedAgain_ = 0;
    }

    QWidget* panelShownAs(xcb_window_t window) const {
        for (const auto& panel : windows_) {
            if (panel && panel->windowHandle() && panel->windowHandle()->winId() == window) return panel;
        }
        return nullptr;
    }

    static bool compositingManagerOwnsItsSelection(Display* display) {
        const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
        return XGetSelectionOwner(display, atomNamed(display, name.c_str())) != None;
    }

    // Follows the owner of the compositing manager's selection (XFixes), from the first question.
    void watchCompositing() {
        if (watching_) return;
        watching_ = true;
        Display* display = x11Display();
        if (!display) return;
        int errors = 0;
        int events = 0;
        if (XFixesQueryExtension(display, &events, &errors)) {
            fixesEvents_ = events;
            const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
            // The toolkit follows the same selection with the same mask, which this request keeps.
            XFixesSelectSelectionInput(display, DefaultRootWindow(display), atomNamed(display, name.c_str()),
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            XFlush(display);
        }
        compositing_ = compositingManagerOwnsItsSelection(display);
    }

    void compositingMayHaveChanged() {
        Display* display = x11Display();
        if (!display) return;
        const bool now = compositingManagerOwnsItsSelection(display);
        if (now == compositing_) return;
        compositing_ = now;
        std::erase_if(shaped_, [](const QPointer<QWidget>& window) { return !window; });
        for (const auto& window : shaped_) applyShape(*window, now);
        std::erase_if(listeners_, [](const Listener& listener) { return !listener.context; });
        // A listener may add another.
        const auto listeners = listeners_;
        for (const auto& listener : listeners) {
            if (listener.context) listener.changed();
        }
    }

    static void applyShape(QWidget& window, bool compositing) {
        const auto path = window.property(kShapeProperty).value<QPainterPath>();
        if (path.isEmpty() || compositing) {
            window.clearMask();
            return;
        }
        window.setMask(QRegion(path.toFillPolygon().toPolygon()));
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
        if (wanted == now) {
            // The order holds: a window manager that raises a panel over a higher one again later
            // (a click raises on the press and again as the focus moves) is asked again.
            forgetRequests();
            return;
        }
        if (managed) {
            std::vector<Window> order;
            for (const auto& panel : now) order.push_back(panel.first);
            if (order == declined_) {
                // Asked for this very order before. A window manager that followed and then raised a
                // panel again before this looked (both raises of a click can land while the panels
                // are being put back) changed its list since, and is asked again. One that declines
                // leaves its list as it is, or rewrites it as it answers each request: it is asked
                // again a few times at most.
                if (!stackingChanged_ || askedAgain_ >= kAsksAgain) return;
                ++askedAgain_;
            }
            declined_ = std::move(order);
            stackingChanged_ = false;
            // From the bottom up, each panel goes right above the one that must be below it: through
            // EWMH's request where the window manager supports it, else through the request ICCCM
            // gives clients whose windows it has reparented. A window manager that raises the window
            // to the top of its layer instead, whatever the sibling, still ends with this order.
            const Atom restackAtom = atomNamed(display, "_NET_RESTACK_WINDOW");
            const bool restacks = windowManagerSupports(display, restackAtom);
            for (std::size_t i = 1; i < wanted.size(); ++i) {
                const Window window = wanted[i].first;
                const Window below = wanted[i - 1].first;
                if (restacks) {
                    sendToWindowManager(display, window, restackAtom, kToolSource, static_cast<long>(below),
                                        Above);
                    continue;
                }
                XEvent request{};
                request.xconfigurerequest.type = ConfigureRequest;
                request.xconfigurerequest.parent = DefaultRootWindow(display);
                request.xconfigurerequest.window = window;
                request.xconfigurerequest.above = below;
                request.xconfigurerequest.detail = Above;
                request.xconfigurerequest.value_mask = CWSibling | CWStackMode;
                XSendEvent(display, DefaultRootWindow(display), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &request);
            }
        } else {
            std::vector<Window> topFirst;
            for (auto at = wanted.rbegin(); at != wanted.rend(); ++at) topFirst.push_back(at->first);
            // The highest panel stays where it is; the others go below it in order.
            XRestackWindows(display, topFirst.data(), static_cast<int>(topFirst.size()));
        }
        XFlush(display);
    }

    std::vector<QPointer<QWidget>> windows_;
    // The order of the panels, bottom to top, that the window manager was last asked to change.
    std::vector<Window> declined_;
    // How often the window manager was asked again for that order without the panels seen in order.
    int askedAgain_ = 0;
    static constexpr int kAsksAgain = 3;
    // Whether its stacking list changed since it was last asked.
    bool stackingChanged_ = false;
    std::vector<QPointer<QWidget>> shaped_;
    std::vector<Listener> listeners_;
    Atom stackingAtom_ = None;
    int fixesEvents_ = -1;
    bool watching_ = false;
    bool compositing_ = false;
    bool scheduled_ = false;
};

}  // namespace

void makeFloatingPanel(QWidget& window, const FloatingPanelOptions& options) {
    // A window of its own, not a tool window: the toolkit makes a tool window transient for its
    // hidden group leader, which some window managers keep out of sight with it. The levels are the
    // window manager's states, set as the panel is mapped.
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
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

    PanelDisplay::instance().add(window);
    if (options.onAllDesktops && window.isVisible()) stickToAllDesktops(window);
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

void setFloatingPanelShape(QWidget& window, const QPainterPath& shape) {
    window.setProperty(kShapeProperty, QVariant::fromValue(shape));
    PanelDisplay::instance().shape(window);
}

QRect screenCoveringGeometry(const QRect& screen) {
    Display* display = x11Display();
    if (!display || !windowManagerRuns(display)) return screen;
    const QList<QScreen*> screens = QGuiApplication::screens();
    const auto shown = [&](const QRect& strip) {
        return std::any_of(screens.begin(), screens.end(),
                           [&](const QScreen* other) { return other->geometry().intersects(strip); });
    };
    // The right and bottom edges first: the window's contents keep their place.
    const QRect right(screen.right() + 1, screen.top(), 1, screen.height());
    const QRect bottom(screen.left(), screen.bottom() + 1, screen.width(), 1);
    const QRect left(screen.left() - 1, screen.top(), 1, screen.height());
    const QRect top(screen.left(), screen.top() - 1, screen.width(), 1);
    if (!shown(right)) return screen.adjusted(0, 0, 1, 0);
    if (!shown(bottom)) return screen.adjusted(0, 0, 0, 1);
    if (!shown(left)) return screen.adjusted(-1, 0, 0, 0);
    if (!shown(top)) return screen.adjusted(0, -1, 0, 0);
    return screen;
}

bool compositingManagerRuns() {
    return PanelDisplay::instance().compositing();
}

void onCompositingChange(QObject& context, std::function<void()> changed) {
    PanelDisplay::instance().onCompositingChange(context, std::move(changed));
}

}  // namespace kiv::ui
