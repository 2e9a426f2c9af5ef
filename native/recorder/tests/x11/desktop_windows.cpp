/*
 * Asks an X server directly what is on the screen, so that desktop tests can judge windows by what
 * the server and the window manager report. The fixture starts a display with the window manager
 * given as the test's parameter and lays a desk window on it. The readers open connections of
 * their own by display name; when that fails they give empty answers instead of stopping the test.
 * Windows can vanish between being listed and being asked about, so queries on single windows run
 * under an error trap. Screen colours and restack requests are polled until a deadline, because
 * the window manager works in its own time.
 */
#include "desktop_windows.hpp"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "kiv/testsupport/testsupport.hpp"
#include "kiv/x11/x11_display.hpp"

namespace kiv::recorder::testing_support {
namespace {

// A missing or empty property gives no value, but a stored None comes back as 0, so callers that
// care must test for it.
std::optional<unsigned long> oneWindow(Display* display, Window window, const char* property) {
    const auto values = x11::readLongs(display, window, XInternAtom(display, property, False), XA_WINDOW, 1);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
}

// The window that holds WM_STATE at or under `window` (a window manager's frame holds its client).
Window clientIn(Display* display, Window window, int depth) {
    const Atom state = XInternAtom(display, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A length of zero is asked for, since only the property's existence matters: the type stays
    // None when the window does not have it.
    if (XGetWindowProperty(display, window, state, 0, 0, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        type != None) {
        if (data) XFree(data);
        return window;
    }
    if (data) XFree(data);
    // `depth` is the number of levels still to be searched; at 0 only the window itself is tested.
    if (depth == 0) return None;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int number = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &number)) return None;
    // Frees the list on each way out, including the return from inside the loop.
    const x11::XMemory<Window> owned(children);
    for (unsigned int i = 0; i < number; ++i) {
        if (const Window client = clientIn(display, children[i], depth - 1)) return client;
    }
    return None;
}

// Mapped, and so are all its ancestors; under the caller's trap.
bool isViewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

// A missing program skips the test on a developer's machine but fails it where CI is "true", so
// the automatic run cannot pass by leaving desktops out. Both ways return here, before a display
// is started.
void DesktopTest::SetUp() {
    const auto missing = testsupport::missingDesktopPrograms(GetParam());
    if (!missing.empty()) {
        std::string names;
        for (const auto& program : missing) names += " " + program;
        const char* ci = std::getenv("CI");
        if (ci && std::strcmp(ci, "true") == 0)
            FAIL() << "not installed (scripts/setup installs them):" << names;
        GTEST_SKIP() << "not installed:" << names;
    }
    display_.emplace(GetParam());
    ASSERT_TRUE(display_->ok());
    // The desk window is given no display name, so the variable must point to the test's own
    // display while it is created. The old value comes back when SetUp() ends.
    testsupport::ScopedEnvironment onDisplay("DISPLAY", display_->name());
    desk_.emplace(0, 0, testing::TestDisplay::kWidth, testing::TestDisplay::kHeight, "desk", "Desk");
    ASSERT_FALSE(display_->findWindow("Desk").empty());
}

std::string desktopCaseName(const ::testing::TestParamInfo<testsupport::WindowManager>& info) {
    return testsupport::windowManagerName(info.param);
}

// Each channel may differ by the tolerance and no more: with 10, an expected 200 accepts 190 to
// 210. An unread colour never matches.
bool nearColour(const std::optional<Rgb>& seen, const Rgb& expected, int tolerance) {
    return seen && std::abs(seen->r - expected.r) <= tolerance &&
           std::abs(seen->g - expected.g) <= tolerance && std::abs(seen->b - expected.b) <= tolerance;
}

std::string describe(const std::optional<Rgb>& colour) {
    if (!colour) return "(none)";
    return std::to_string(colour->r) + "," + std::to_string(colour->g) + "," + std::to_string(colour->b);
}

DesktopWindows::DesktopWindows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

DesktopWindows::~DesktopWindows() {
    if (display_) XCloseDisplay(display_);
}

// Lists the visible windows from the bottom to the top, the order used both by the window
// manager's stacking list and by the server's list of children. The last entry is therefore the
// topmost.
std::vector<ShownWindow> DesktopWindows::stacked() const {
    std::vector<ShownWindow> shown;
    if (!display_) return shown;
    x11::ErrorTrap trap(display_);
    const Window root = DefaultRootWindow(display_);
    std::vector<Window> order;
    // Only the property's presence counts: it tells that a window manager is running and that its
    // own list can be asked for. The root's children would then be its frames, not the programs'
    // windows.
    if (const auto check = oneWindow(display_, root, "_NET_SUPPORTING_WM_CHECK")) {
        const auto list = x11::readLongs(
            display_, root, XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 4096);
        if (list) order.assign(list->begin(), list->end());
    } else {
        Window rootOut = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int number = 0;
        if (XQueryTree(display_, root, &rootOut, &parent, &children, &number)) {
            const x11::XMemory<Window> owned(children);
            for (unsigned int i = 0; i < number; ++i) {
                if (const Window client = clientIn(display_, children[i], 0)) order.push_back(client);
                // Without a window manager nothing sets WM_STATE: the root's children are the windows.
                else
                    order.push_back(children[i]);
            }
        }
    }
    const Atom pid = XInternAtom(display_, "_NET_WM_PID", False);
    for (const Window window : order) {
        XWindowAttributes attributes{};
        // Leaves out windows that have gone since the list was read, input-only ones, which have
        // nothing to show, and those not on the screen, such as minimised ones.
        if (!XGetWindowAttributes(display_, window, &attributes) || attributes.c_class == InputOnly ||
            attributes.map_state != IsViewable)
            continue;
        ShownWindow entry;
        entry.id = window;
        char* name = nullptr;
        if (XFetchName(display_, window, &name) && name) {
            entry.title = name;
            XFree(name);
        }
        Window child = None;
        // The attributes give a position relative to the parent, which may be a frame. Translating
        // the window's own origin gives the place on the screen: a borderless client at 5,25 in a
        // frame at 100,100 is at 105,125.
        XTranslateCoordinates(display_, window, root, 0, 0, &entry.x, &entry.y, &child);
        entry.width = attributes.width;
        entry.height = attributes.height;
        // The process is what the window claims in its property; without one the entry keeps its
        // initial value.
        if (const auto process = x11::readLongs(display_, window, pid, XA_CARDINAL, 1);
            process && !process->empty())
            entry.process = pid_t(process->front());
        shown.push_back(std::move(entry));
    }
    (void)trap.failed();
    return shown;
}

std::optional<unsigned long> DesktopWindows::activeWindow() const {
    if (!display_) return std::nullopt;
    const auto active = oneWindow(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    // None in the property means that no window is active, and is reported the same way as a
    // missing property.
    if (!active || *active == None) return std::nullopt;
    return active;
}

DesktopWindows::Hints DesktopWindows::hints(unsigned long window) const {
    Hints hints;
    if (!display_) return hints;
    x11::ErrorTrap trap(display_);
    XClassHint named{};
    // Xlib allocates both strings, so both are freed although only the class is kept.
    if (XGetClassHint(display_, window, &named)) {
        hints.className = named.res_class;
        XFree(named.res_name);
        XFree(named.res_class);
    }
    Window parent = None;
    if (XGetTransientForHint(display_, window, &parent)) hints.transientFor = parent;
    hints.clientLeader = oneWindow(display_, window, "WM_CLIENT_LEADER");
    // The four widths come in the order left, right, top, bottom; the list stays empty when the
    // window manager has set none.
    if (const auto extents = x11::readLongs(
            display_, window, XInternAtom(display_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 4)) {
        hints.frameExtents.assign(extents->begin(), extents->end());
    }
    (void)trap.failed();
    return hints;
}

bool DesktopWindows::viewable(unsigned long window) const {
    if (!display_) return false;
    x11::ErrorTrap trap(display_);
    // The query has to come before the trap is asked, so its result is held first. A window that
    // no longer exists counts as not viewable.
    const bool shown = isViewable(display_, window);
    return !trap.failed() && shown;
}

// Reads the root window, so the colour is that of whatever lies on top at this point. The point
// must be on the screen, as no trap is set here.
std::optional<Rgb> DesktopWindows::pixel(int x, int y) const {
    if (!display_) return std::nullopt;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, so 0x00DC00 becomes
    // 0,220,0. This needs a visual with that layout.
    return Rgb{int((value >> 16) & 255), int((value >> 8) & 255), int(value & 255)};
}

// Looks at once, then every 100 ms until all points show the colour beneath or the time is up. An
// empty result means success; otherwise it names the points that failed at the last look.
std::string DesktopWindows::cornersNotShowing(const ShownWindow& window, const Rgb& beneath,
                                              std::chrono::milliseconds wait) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string missed = missedCorners(window, beneath);
    while (!missed.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        missed = missedCorners(window, beneath);
    }
    return missed;
}

std::string DesktopWindows::missedCorners(const ShownWindow& window, const Rgb& beneath) const {
    std::string missed;
    // The last column and row inside the window: one at 100 with a width of 190 ends at 289.
    const int right = window.x + window.width - 1;
    const int bottom = window.y + window.height - 1;
    // Beside the four outermost pixels, a point two pixels further in is tested at each corner, so
    // a corner with only its very tip cut away does not pass.
    const struct {
        int x, y;
    } corners[] = {{window.x, window.y},         {right, window.y},
                   {window.x, bottom},           {right, bottom},
                   {window.x + 2, window.y + 2}, {right - 2, window.y + 2},
                   {window.x + 2, bottom - 2},   {right - 2, bottom - 2}};
    for (const auto& corner : corners) {
        const auto seen = pixel(corner.x, corner.y);
        // A pixel that could not be read counts as missed and appears as "(none)". Other misses
        // read like " 100,50:220,0,220", the place and then the colour seen.
        if (!nearColour(seen, beneath))
            missed += " " + std::to_string(corner.x) + "," + std::to_string(corner.y) + ":" + describe(seen);
    }
    return missed;
}

RestackRequests::RestackRequests(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    restackAtom_ = XInternAtom(display_, "_NET_RESTACK_WINDOW", False);
    // Events sent to the root for the window manager reach every client that watches its children.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // Waits until the server has taken in the selection, so a request sent right after
    // construction is not missed.
    XSync(display_, False);
}

RestackRequests::~RestackRequests() {
    if (display_) XCloseDisplay(display_);
}

// Waits until the total rises above `seen`, the count the caller already knew, and returns the new
// total. The loop runs at least once, so events already queued are counted even with no waiting
// time.
int RestackRequests::seenAfter(int seen, std::chrono::milliseconds wait) {
    if (!display_) return seen_;
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
        while (XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            // Only events sent by a program carry this flag; the notices the server itself makes
            // when windows move or open are passed over.
            if (!event.xany.send_event) continue;
            if ((event.type == ClientMessage && event.xclient.message_type == restackAtom_) ||
                event.type == ConfigureRequest)
                ++seen_;
        }
        // Checked after the queue is empty, so the total can rise by more than one: with 2 known
        // and three requests waiting, 5 is returned.
        if (seen_ > seen) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return seen_;
}

}  // namespace kiv::recorder::testing_support
