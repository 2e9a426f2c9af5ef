/*
 * Lists what an X display can share, namely its monitors, windows and the applications owning
 * them, and also describes its screens, watches them for changes and takes a still of the desktop.
 * Each request opens its own connection and closes it at the end; the watch keeps one for its
 * lifetime. Windows come from the window manager's client list, or from a walk of the window tree
 * when no live manager publishes one. Other clients may destroy windows at any moment, so the
 * listing runs under an error trap and drops a window whose reading failed.
 */
#include "kiv/capture/x11_shareable_content.hpp"

// Xlib's macros (Status, None, Bool...) would rewrite our own headers, so they come last.
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/unique_fd.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

#include "x11_composition.hpp"
#include "x11_handles.hpp"

namespace kiv::capture {
namespace {

using x11::DisplayHandle;
using x11::ErrorTrap;
using x11::XMemory;

// Deep enough for the frames of reparenting window managers (frame, maybe a decoration
// container, client) without walking whole widget trees.
constexpr int kClientSearchDepth = 3;
// In 32-bit units, as XGetWindowProperty counts: 4 MiB, far above any title or client list.
constexpr long kPropertyLimit = 1L << 20;

struct Atoms {
    Atom clientList = None;
    Atom supportingCheck = None;
    Atom netName = None;
    Atom utf8String = None;
    Atom netPid = None;
    Atom wmState = None;
};

// The order of the names must match the order of the fields in Atoms, because the result is filled
// by position. One XInternAtoms call resolves all six in a single round trip, and passing False
// creates missing atoms instead of returning None for them.
Atoms internAtoms(Display* display) {
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_SUPPORTING_WM_CHECK",
                           "_NET_WM_NAME",     "UTF8_STRING",
                           "_NET_WM_PID",      "WM_STATE"};
    Atom atoms[6] = {};
    XInternAtoms(display, const_cast<char**>(names), 6, False, atoms);
    return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5]};
}

struct Property {
    Atom type = None;
    int format = 0;
    // Counted in items of the format's width, not in bytes: 4 items of format 32 fill four C
    // longs.
    unsigned long count = 0;
    XMemory<unsigned char> data;
};

// Absent when the window has no such property of the asked type or is gone.
std::optional<Property> readProperty(Display* display, Window window, Atom name,
                                     Atom type = AnyPropertyType) {
    Property property;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    // Reads from offset 0 and, with delete set to False, leaves the property on the window.
    const int status =
        XGetWindowProperty(display, window, name, 0, kPropertyLimit, False, type, &property.type,
                           &property.format, &property.count, &bytesAfter, &data);
    // Ownership is taken before the checks, so the early returns release the buffer too.
    property.data.reset(data);
    if (status != Success || property.type == None) return std::nullopt;
    // On a type mismatch Xlib still reports Success and names the actual type, but delivers no
    // items, so this case needs its own test.
    if (type != AnyPropertyType && property.type != type) return std::nullopt;
    return property;
}

// Format-32 properties arrive as an array of C longs, whatever the machine's word size.
std::vector<unsigned long> longs(const Property& property) {
    if (property.format != 32 || !property.data) return {};
    const auto* values = reinterpret_cast<const unsigned long*>(property.data.get());
    return {values, values + property.count};
}

// No value means the property is absent or of another type, while an empty list means it exists
// without usable entries. managedClients depends on the difference: an empty client list is still
// an answer and does not start the tree walk.
std::optional<std::vector<Window>> windowList(Display* display, Window window, Atom name) {
    auto property = readProperty(display, window, name, XA_WINDOW);
    if (!property) return std::nullopt;
    std::vector<Window> windows;
    for (unsigned long value : longs(*property)) windows.push_back(static_cast<Window>(value));
    return windows;
}

// Latin-1 codes equal the first 256 Unicode code points, so each byte from 0x80 up becomes exactly
// two UTF-8 bytes. For example 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(std::string_view text) {
    std::string utf8;
    for (unsigned char c : text) {
        if (c < 0x80) {
            utf8.push_back(static_cast<char>(c));
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

// The view points into the property's buffer, so the property must outlive it. Only format 8 is
// accepted, because only there is the item count also the byte count.
std::string_view bytesOf(const Property& property) {
    if (property.format != 8 || !property.data) return {};
    return {reinterpret_cast<const char*>(property.data.get()), property.count};
}

// The UTF-8 name wins whenever it is set, even if it is empty; the older WM_NAME is read only when
// it is absent. That one is read with any type, because its type decides how the bytes are
// decoded.
std::optional<std::string> windowTitle(Display* display, Window window, const Atoms& atoms) {
    if (auto name = readProperty(display, window, atoms.netName, atoms.utf8String)) {
        return foundation::repairUtf8(bytesOf(*name));
    }
    auto name = readProperty(display, window, XA_WM_NAME);
    if (!name) return std::nullopt;
    // STRING is Latin-1 by the ICCCM; compound text is taken by its ASCII part, which is what
    // every title we meet in practice consists of.
    if (name->type == XA_STRING) return latin1ToUtf8(bytesOf(*name));
    return foundation::repairUtf8(bytesOf(*name));
}

// The class of WM_CLASS, else its instance; empty when neither is set.
std::string applicationName(Display* display, Window window) {
    auto property = readProperty(display, window, XA_WM_CLASS, XA_STRING);
    if (!property) return {};
    // "instance\0class\0"
    const std::string_view bytes = bytesOf(*property);
    // For "xterm\0XTerm\0" end is 5, the instance is "xterm" and the class "XTerm". Without any
    // zero byte the whole text counts as the instance and the class stays empty.
    const size_t end = bytes.find('\0');
    const std::string_view instance = bytes.substr(0, end);
    std::string_view windowClass = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
    windowClass = windowClass.substr(0, windowClass.find('\0'));
    return latin1ToUtf8(windowClass.empty() ? instance : windowClass);
}

// 0 stands for unknown: no property, no value, or a number that would not fit into int32_t.
// content relies on this when it decides whether an application can be listed.
int32_t processID(Display* display, Window window, const Atoms& atoms) {
    auto property = readProperty(display, window, atoms.netPid, XA_CARDINAL);
    if (!property) return 0;
    const auto values = longs(*property);
    if (values.empty() || values[0] > static_cast<unsigned long>(INT32_MAX)) return 0;
    return static_cast<int32_t>(values[0]);
}

// Asked for with any type, because only the presence of WM_STATE matters: window managers set it
// on the client windows they manage, not on their own frames.
bool hasWmState(Display* display, Window window, const Atoms& atoms) {
    return readProperty(display, window, atoms.wmState).has_value();
}

std::vector<Window> childrenOf(Display* display, Window window) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return {};
    // Frees the server's array after the vector has been copied from it. A window without children
    // gives a null array and count 0, which makes an empty vector.
    const XMemory<Window> owned(children);
    return {children, children + count};
}

// Searches depth first and returns the first window that carries WM_STATE, starting with the given
// window itself. The depth counts the levels still allowed below it, so a start value of 3 reaches
// great-grandchildren. Each step costs round trips to the server, which is why the bound matters.
std::optional<Window> clientInside(Display* display, Window window, const Atoms& atoms, int depth) {
    if (hasWmState(display, window, atoms)) return window;
    if (depth == 0) return std::nullopt;
    for (Window child : childrenOf(display, window)) {
        if (auto client = clientInside(display, child, atoms, depth - 1)) return client;
    }
    return std::nullopt;
}

// The window manager's clients, when an EWMH window manager is alive: a manager that went away
// leaves its last client list on the root window, and its check window no longer points at itself.
std::optional<std::vector<Window>> managedClients(Display* display, Window root, const Atoms& atoms) {
    const auto check = windowList(display, root, atoms.supportingCheck);
    if (!check || check->empty()) return std::nullopt;
    // The check window may already be destroyed, which raises an X error; the caller's trap must
    // be in place before this is called.
    const auto self = windowList(display, check->front(), atoms.supportingCheck);
    if (!self || self->empty() || self->front() != check->front()) return std::nullopt;
    return windowList(display, root, atoms.clientList);
}

// Without a client list: the root window's top-level children, bottom to top, each replaced by
// the client inside it when a window manager framed it.
std::vector<Window> topLevelClients(Display* display, Window root, const Atoms& atoms) {
    std::vector<Window> clients;
    for (Window child : childrenOf(display, root)) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, child, &attributes)) continue;
        // Override-redirect windows, such as menus and tooltips, bypass the window manager, and
        // InputOnly windows have no pixels. Neither counts as a client.
        if (attributes.override_redirect || attributes.c_class == InputOnly) continue;
        // A child in which no client is found stands for itself, which is the normal case when no
        // window manager runs.
        clients.push_back(clientInside(display, child, atoms, kClientSearchDepth).value_or(child));
    }
    return clients;
}

// The id is the atom of the monitor's name, so it stays the same across connections for as long as
// the server keeps its atoms.
struct Monitor {
    uint32_t id = 0;
    std::string name;
    foundation::Rect frame;
};

std::string atomName(Display* display, Atom atom) {
    const XMemory<char> name(XGetAtomName(display, atom));
    return name ? foundation::repairUtf8(name.get()) : std::string{};
}

// The primary monitor first, then the others in the server's order.
std::vector<Monitor> monitors(Display* display) {
    const Window root = DefaultRootWindow(display);
    std::vector<Monitor> found;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5, so 1.4 falls through to the single-screen fallback while 1.5
    // and 2.0 pass.
    if (XRRQueryExtension(display, &eventBase, &errorBase) && XRRQueryVersion(display, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        // True asks for active monitors only. The list may be null, which the loop condition tests
        // before it uses the count.
        const x11::MonitorList list(XRRGetMonitors(display, root, True, &count));
        for (int i = 0; list && i < count; ++i) {
            const XRRMonitorInfo& info = list[i];
            Monitor monitor{static_cast<uint32_t>(info.name), atomName(display, info.name),
                            foundation::Rect::make(info.x, info.y, info.width, info.height)};
            if (info.primary) {
                // With A, B and C from the server and B primary, the result is B, A, C.
                found.insert(found.begin(), std::move(monitor));
            } else {
                found.push_back(std::move(monitor));
            }
        }
    }
    // Without RandR 1.5 or an active monitor, the whole X screen counts as one monitor. Callers
    // therefore always get at least one entry.
    if (found.empty()) {
        const int screen = DefaultScreen(display);
        found.push_back(
            {static_cast<uint32_t>(XInternAtom(display, "screen", False)), "screen",
             foundation::Rect::make(0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen))});
    }
    return found;
}

// An empty name lets Xlib use DISPLAY. The error text names the display that was really tried: the
// given name first, else the value of DISPLAY, and it has a wording of its own when both are
// empty.
foundation::Result<DisplayHandle> openDisplay(const std::string& name) {
    DisplayHandle display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
    if (display) return display;
    const char* fromEnvironment = std::getenv("DISPLAY");
    const std::string shown = !name.empty() ? name : (fromEnvironment ? fromEnvironment : "");
    if (shown.empty()) {
        return foundation::Error{"The screen cannot be read because no X display is named in DISPLAY."};
    }
    return foundation::Error{"The screen cannot be read because the X display \"" + shown +
                             "\" cannot be opened."};
}

// The work area of the current desktop in root coordinates; none when no window manager publishes
// one.
std::optional<foundation::Rect> workArea(Display* display) {
    const Window root = DefaultRootWindow(display);
    const Atom workAreaAtom = XInternAtom(display, "_NET_WORKAREA", False);
    const Atom currentAtom = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
    const auto areaProperty = readProperty(display, root, workAreaAtom, XA_CARDINAL);
    const std::vector<unsigned long> areas =
        areaProperty ? longs(*areaProperty) : std::vector<unsigned long>{};
    // The property holds four numbers per desktop: x, y, width and height. Fewer than four
    // describe no area at all.
    if (areas.size() < 4) return std::nullopt;
    size_t desktop = 0;
    if (const auto current = readProperty(display, root, currentAtom, XA_CARDINAL)) {
        const auto values = longs(*current);
        if (!values.empty() && (values[0] + 1) * 4 <= areas.size()) desktop = values[0];
    }
    const unsigned long* area = areas.data() + desktop * 4;
    // The origin goes through long so that a negative value stays negative; converted straight
    // from unsigned long it would become a huge positive number.
    return foundation::Rect::make(static_cast<double>(static_cast<long>(area[0])),
                                  static_cast<double>(static_cast<long>(area[1])),
                                  static_cast<double>(area[2]), static_cast<double>(area[3]));
}

// The work area spans the whole root window, so it is cut to each monitor. An area of 3840x1053 at
// (0, 27) leaves a 1920x1080 monitor at (1920, 0) with 1920x1053 at (1920, 27). A monitor that
// lies wholly outside the area keeps its full frame.
foundation::Rect visibleFrame(const foundation::Rect& frame, const std::optional<foundation::Rect>& area) {
    if (!area) return frame;
    const foundation::Rect visible = frame.intersection(*area);
    return visible.isEmpty() ? frame : visible;
}

// Calls back when the monitor layout or the work area changes. The constructor selects the events
// and then starts the thread; from there on only run touches the display, and changed is called on
// that thread. The destructor signals the eventfd and joins, so no callback runs after it has
// returned.
class ScreenWatch {
  public:
    ScreenWatch(DisplayHandle display, std::function<void()> changed)
        : display_(std::move(display)), changed_(std::move(changed)), stop_(::eventfd(0, EFD_CLOEXEC)) {
        // Without a way to stop it the thread is never started: the watch then never calls.
        if (!stop_) return;
        Display* d = display_.get();
        const Window root = DefaultRootWindow(d);
        int errorBase = 0;
        if (XRRQueryExtension(d, &randrEvents_, &errorBase)) {
            XRRSelectInput(d, root,
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        } else {
            // Marks RandR as missing, so run compares no event type against an offset that does
            // not exist.
            randrEvents_ = -1;
        }
        // Delivers every property change on the root window; run filters for the work area.
        XSelectInput(d, root, PropertyChangeMask);
        workArea_ = XInternAtom(d, "_NET_WORKAREA", False);
        // run polls the socket before it makes its first Xlib request, so no selection may be left
        // waiting in the output buffer.
        XFlush(d);
        thread_ = foundation::Worker("kiv-x11-screens", [this] { run(); });
    }
    ~ScreenWatch() {
        // The thread does not exist when the eventfd could not be created, and then there is
        // nothing to stop.
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        if (::write(stop_.get(), &one, sizeof one) < 0) {
            // An eventfd's counter only refuses a write that would overflow it; one stop never does.
        }
        thread_.join();
    }
    ScreenWatch(const ScreenWatch&) = delete;
    ScreenWatch& operator=(const ScreenWatch&) = delete;

  private:
    void run() {
        Display* d = display_.get();
        for (;;) {
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the display, so a stop that arrives together with events ends the
            // thread without another callback.
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) return;
            bool changed = false;
            // All queued events are drained before the callback. One change of layout often
            // produces several notifications, and they lead to a single call.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (randrEvents_ >= 0 && (event.type == randrEvents_ + RRScreenChangeNotify ||
                                          event.type == randrEvents_ + RRNotify)) {
                    // Xlib caches the screen's size, and this call brings that cache up to date
                    // with the event.
                    XRRUpdateConfiguration(&event);
                    changed = true;
                } else if (event.type == PropertyNotify && event.xproperty.atom == workArea_) {
                    changed = true;
                }
            }
            if (changed) changed_();
        }
    }

    DisplayHandle display_;
    std::function<void()> changed_;
    foundation::UniqueFd stop_;
    int randrEvents_ = -1;
    Atom workArea_ = None;
    foundation::Worker thread_;
};

}  // namespace

X11ShareableContentProvider::X11ShareableContentProvider(std::string displayName, int32_t ownProcessID)
    : displayName_(std::move(displayName)), ownProcessID_(ownProcessID) {}

// Fails only when the display cannot be opened. The trap is declared after the connection, so it
// is destroyed first, while the display is still open.
foundation::Result<ShareableContent> X11ShareableContentProvider::content(const ContentQuery& query) {
    auto opened = openDisplay(displayName_);
    if (!opened) return opened.error();
    Display* display = opened->get();
    ErrorTrap trap(display);
    const Atoms atoms = internAtoms(display);
    const Window root = DefaultRootWindow(display);

    ShareableContent content;
    for (const Monitor& monitor : monitors(display)) {
        content.displays.push_back({monitor.id, monitor.frame, 1});
    }

    const auto clients = managedClients(display, root, atoms);
    (void)trap.failed();  // a dead check window only means there is no window manager
    // The order depends on the source: the EWMH list is in mapping order, the tree walk in
    // stacking order from bottom to top.
    for (Window client : clients ? *clients : topLevelClients(display, root, atoms)) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, client, &attributes)) {
            (void)trap.failed();
            continue;
        }
        int x = 0, y = 0;
        Window child = None;
        // The position in the attributes is relative to the parent, which is the frame under a
        // reparenting window manager. Translating the client's own (0, 0) gives its place on the
        // root window.
        XTranslateCoordinates(display, client, root, 0, 0, &x, &y, &child);
        ShareableWindow window;
        window.windowID = static_cast<uint32_t>(client);
        window.frame = foundation::Rect::make(x, y, attributes.width, attributes.height);
        window.title = windowTitle(display, client, atoms);
        // IsViewable needs all ancestors mapped as well, so a client inside an unmapped frame
        // counts as off screen.
        window.isOnScreen = attributes.map_state == IsViewable;
        const int32_t pid = processID(display, client, atoms);
        std::string name = applicationName(display, client);
        // The window went away while it was read: none of what was read can be trusted.
        if (trap.failed()) continue;

        // A window with neither a process id nor a name gets no owner. The next step may
        // dereference the owner because a nonzero pid guarantees it was set here.
        if (pid != 0 || !name.empty()) window.owningApplication = ShareableApplication{pid, std::move(name)};
        if (pid != 0 && !applicationWithProcessID(content, pid)) {
            content.applications.push_back(*window.owningApplication);
        }
        // Filtered only after the application was recorded, so an application whose windows are
        // all off screen is still listed when the query asks for on-screen windows only.
        if (query.onScreenWindowsOnly && !window.isOnScreen) continue;
        content.windows.push_back(std::move(window));
    }
    return content;
}

// A display that cannot be opened gives an empty list, and the reason is dropped. The work area is
// read once and then cut to each monitor.
std::vector<ScreenInfo> X11ShareableContentProvider::screens() {
    auto opened = openDisplay(displayName_);
    if (!opened) return {};
    ErrorTrap trap(opened->get());
    const auto area = workArea(opened->get());
    std::vector<ScreenInfo> screens;
    for (Monitor& monitor : monitors(opened->get())) {
        screens.push_back(
            {monitor.id, std::move(monitor.name), monitor.frame, 1, visibleFrame(monitor.frame, area)});
    }
    return screens;
}

// The caller holds the watch through the returned pointer: releasing the last copy runs
// ScreenWatch's destructor, even through shared_ptr<void>, and so stops the thread. Null means the
// display could not be opened.
std::shared_ptr<void> X11ShareableContentProvider::watchScreens(std::function<void()> changed) {
    auto opened = openDisplay(displayName_);
    if (!opened) return nullptr;
    return std::make_shared<ScreenWatch>(std::move(*opened), std::move(changed));
}

std::optional<DesktopStill> X11ShareableContentProvider::desktopStill(const foundation::Rect& area,
                                                                      std::chrono::milliseconds wait) {
    x11::DisplayHandle display(XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str()));
    if (!display) return std::nullopt;
    const foundation::Rect pixels = area.standardized();
    // Origin and size are rounded separately to whole pixels, halves away from zero, so 10.5
    // becomes 11. The same rounded width and height go into the request and into the result, which
    // keeps the still's size in step with its pixels.
    const int x = int(std::lround(pixels.minX()));
    const int y = int(std::lround(pixels.minY()));
    const int width = int(std::lround(pixels.width()));
    const int height = int(std::lround(pixels.height()));
    auto composed = x11::desktopWithout(display.get(), ownProcessID_, x, y, width, height, wait);
    if (!composed) return std::nullopt;
    return DesktopStill{width, height, std::move(*composed)};
}

}  // namespace kiv::capture
