/*
 * Makes pictures of an X11 desktop or of one window from the off-screen pixmaps that Composite
 * redirection gives windows, so that what covers a window, or a chosen process's windows, stays
 * out. DesktopComposer keeps the root's children in stacking order, brings that list up to date
 * from events at the start of compose(), and draws them with XRender into a pixmap of its own.
 * WindowContents follows a single window and hands out its pixmap or a converted copy. Both clear
 * the parts that were covered at redirection and give no picture while RepaintWatch still waits
 * for the clients to paint them. desktopWithout() wraps the composer in a polling loop for one
 * still.
 */
#include "x11_composition.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <climits>
#include <thread>

namespace kiv::capture::x11 {
namespace {

// Deep enough for the frames of reparenting window managers (frame, maybe a decoration
// container, client).
constexpr int kOwnerSearchDepth = 3;

struct RegionDeleter {
    void operator()(_XRegion* region) const { XDestroyRegion(region); }
};
using RegionHandle = std::unique_ptr<_XRegion, RegionDeleter>;

// XRectangle has 16-bit fields, so the values are clamped before the casts: a width of 70000
// becomes 65535 instead of wrapping to 4464. A negative size becomes 0, and a rectangle without
// width or height leaves the region empty.
RegionHandle rectangleRegion(int x, int y, int width, int height) {
    RegionHandle region(XCreateRegion());
    XRectangle rectangle{short(std::clamp(x, SHRT_MIN, SHRT_MAX)), short(std::clamp(y, SHRT_MIN, SHRT_MAX)),
                         static_cast<unsigned short>(std::clamp(width, 0, USHRT_MAX)),
                         static_cast<unsigned short>(std::clamp(height, 0, USHRT_MAX))};
    XUnionRectWithRegion(&rectangle, region.get(), region.get());
    return region;
}

// A failed read and an empty value both give nullopt, so callers have one case to check.
std::optional<long> cardinal(Display* display, Window window, Atom name) {
    const auto values = readLongs(display, window, name, XA_CARDINAL, 1);
    if (!values || values->empty()) return std::nullopt;
    return long(values->front());
}

// The process that owns a top-level window: its own _NET_WM_PID, else that of the first window
// inside it that has one (a window manager's frame around a client); 0 when none says.
int32_t ownerOf(Display* display, Window window, Atom pidAtom, int depth) {
    // The property is written by the client and may hold anything. A value outside 1 to INT32_MAX
    // counts as missing, and the search goes on among the children.
    if (auto pid = cardinal(display, window, pidAtom); pid && *pid > 0 && *pid <= INT32_MAX)
        return int32_t(*pid);
    // `depth` counts the levels still allowed below this window: a start at 3 looks at the window
    // itself and at three generations inside it.
    if (depth == 0) return 0;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    // The list from XQueryTree belongs to the caller. It gets its owner before the loop, which can
    // return from the middle.
    const XMemory<Window> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        // Depth first: one child's whole subtree is searched before its next sibling, and the
        // first process found wins.
        if (int32_t pid = ownerOf(display, children[i], pidAtom, depth - 1)) return pid;
    }
    return 0;
}

// Clears the part of `window` at (x, y) of width × height (in its own coordinates) and of the
// windows inside it, so that their clients are told to paint it again.
void expose(Display* display, Window window, int x, int y, int width, int height, int depth) {
    // XClearArea reads a width or height of 0 as "up to the window's edge", and a negative one
    // would turn into a huge unsigned number. This also ends the recursion for children that lie
    // outside the area.
    if (width < 1 || height < 1) return;
    // Clearing does not reach into child windows, which is why the loop below visits them one by
    // one. The last argument asks for Expose events.
    XClearArea(display, window, x, y, unsigned(width), unsigned(height), True);
    if (depth == 0) return;
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    const XMemory<Window> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes child{};
        if (!XGetWindowAttributes(display, children[i], &child) || child.map_state == IsUnmapped ||
            child.c_class == InputOnly)
            continue;
        // A child's position is the outer corner of its border, while its own coordinates start
        // inside it. For an area from x 10, 100 wide, and a child at 50 with border 2 and width
        // 200, left is 52 and right is 110: the child is cleared from its own x 0, 58 wide.
        const int left = std::max(x, child.x + child.border_width);
        const int top = std::max(y, child.y + child.border_width);
        const int right = std::min(x + width, child.x + child.border_width + child.width);
        const int bottom = std::min(y + height, child.y + child.border_width + child.height);
        expose(display, children[i], left - child.x - child.border_width, top - child.y - child.border_width,
               right - left, bottom - top, depth - 1);
    }
}

// The parts of `window` (inside its border, in its own coordinates) that the screen does not show:
// under the windows stacked above the top-level window that holds it, or off the screen.
std::vector<XRectangle> hiddenParts(Display* display, Window window, const XWindowAttributes& attributes) {
    std::vector<XRectangle> parts;
    // Takes edges, not sizes, and drops rectangles that are empty or inverted, so the calls below
    // can pass their edges without checking for an overlap first.
    const auto add = [&](int left, int top, int right, int bottom) {
        if (right > left && bottom > top)
            parts.push_back(XRectangle{short(std::clamp(left, SHRT_MIN, SHRT_MAX)),
                                       short(std::clamp(top, SHRT_MIN, SHRT_MAX)),
                                       static_cast<unsigned short>(std::min(right - left, USHRT_MAX)),
                                       static_cast<unsigned short>(std::min(bottom - top, USHRT_MAX))});
    };
    int x = 0;
    int y = 0;
    Window child = None;
    // Gives the root position of the window's inner corner, however deeply it is nested. What
    // follows subtracts x and y to get back to the window's coordinates.
    if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) return parts;
    const int width = attributes.width;
    const int height = attributes.height;
    // Off the screen: left, right, top and bottom strips.
    const int screenWidth = WidthOfScreen(attributes.screen);
    const int screenHeight = HeightOfScreen(attributes.screen);
    add(0, 0, -x, height);
    // On a screen 1920 wide, a window at x 1500 that is 800 wide gets the strip from 420 to 800.
    // At x 100 the left edge would be 1820, beyond the right one, and add() drops it.
    add(screenWidth - x, 0, width, height);
    add(0, 0, width, -y);
    add(0, screenHeight - y, width, height);

    // Stacking order is compared among the root's children, so climb from the window to the
    // ancestor directly under the root. A window that is already there stops the loop on its first
    // turn.
    Window topLevel = window;
    for (;;) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, topLevel, &root, &parent, &children, &count)) return parts;
        const XMemory<Window> owned(children);
        if (parent == attributes.root || parent == None) break;
        topLevel = parent;
    }
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, attributes.root, &root, &parent, &children, &count)) return parts;
    const XMemory<Window> owned(children);
    // Bottom to top: the windows after the top-level one lie over it.
    const auto above = std::find(children, children + count, topLevel);
    // A top-level window missing from the list leaves the loop without a turn, since stepping past
    // the end iterator would be invalid.
    for (auto upper = above == children + count ? above : above + 1; upper != children + count; ++upper) {
        XWindowAttributes over{};
        if (!XGetWindowAttributes(display, *upper, &over) || over.map_state == IsUnmapped ||
            over.c_class == InputOnly)
            continue;
        const int outer = 2 * over.border_width;
        // `over` is measured with its border, because the border hides what is below too: its x
        // and y are already the outer corner, and `outer` adds both sides to the size.
        add(std::max(x, over.x) - x, std::max(y, over.y) - y,
            std::min(x + width, over.x + over.width + outer) - x,
            std::min(y + height, over.y + over.height + outer) - y);
    }
    return parts;
}

// Tells whether a window can let through what is below it. A null format counts as opaque.
bool hasAlpha(const XRenderPictFormat* format) {
    return format && format->type == PictTypeDirect && format->direct.alphaMask != 0;
}

}  // namespace

bool canCompose(Display* display) {
    int event = 0;
    int error = 0;
    if (!XCompositeQueryExtension(display, &event, &error)) return false;
    int major = 0;
    int minor = 0;
    if (!XCompositeQueryVersion(display, &major, &minor)) return false;
    // XCompositeNameWindowPixmap came with Composite 0.2, and both classes here depend on it.
    // XRender is needed as well, for the drawing.
    if (major == 0 && minor < 2) return false;
    return XRenderQueryExtension(display, &event, &error) != 0;
}

// --- the desktop ---

// --- repaints ---

RepaintWatch::RepaintWatch(Display* display) : display_(display) {
    int error = 0;
    // 0 stands for a missing Damage extension. It cannot be mistaken for a real event base, as
    // extension events are numbered from 64.
    if (!XDamageQueryExtension(display, &event_, &error)) event_ = 0;
}

RepaintWatch::~RepaintWatch() {
    // Only windows still waited for have a damage left; follow(), forget() and waiting() remove
    // the others from the list.
    for (const auto& repaint : repaints_) XDamageDestroy(display_, repaint.damage);
}

// Takes ownership of `left`, the region still to be painted in the window's own coordinates, and
// frees it at once when Damage is not available. The damage itself is not created before start().
void RepaintWatch::add(Window window, _XRegion* left) {
    Repaint repaint;
    repaint.id = window;
    repaint.left.reset(left);
    if (available()) repaints_.push_back(std::move(repaint));
}

// Call once, after every add(). Raw rectangles report each painted area as it comes, so no damage
// has to be subtracted on the server to get the next report.
void RepaintWatch::start() {
    // After the exposures, so that the server's clearing is not taken for the clients' painting.
    // The server reports a new damage's whole window at once: those reports carry the serial of a
    // creation at most, and are not the clients' painting either.
    for (auto& repaint : repaints_)
        repaint.damage = XDamageCreate(display_, repaint.id, XDamageReportRawRectangles);
    // NextRequest is the serial the next request will get, so one less is that of the last
    // creation. With creations sent as 40, 41 and 42 this stores 42, and follow() ignores reports
    // up to 42.
    createdSerial_ = NextRequest(display_) - 1;
    // A client that never paints again must not hold back the pictures for good; waiting() gives
    // up at this time.
    deadline_ = std::chrono::steady_clock::now() + kWait;
}

// Returns true for every damage event, also one that changes nothing here, so that the caller need
// not look at it further.
bool RepaintWatch::follow(const XEvent& event) {
    if (!available() || event.type != event_ + XDamageNotify) return false;
    const auto& painted = reinterpret_cast<const XDamageNotifyEvent&>(event);
    auto repaint = std::find_if(repaints_.begin(), repaints_.end(),
                                [&](const Repaint& r) { return r.id == painted.drawable; });
    // Reports for a window already finished or forgotten can still be in the queue.
    if (repaint == repaints_.end() || painted.serial <= createdSerial_) return true;
    const RegionHandle part =
        rectangleRegion(painted.area.x, painted.area.y, painted.area.width, painted.area.height);
    // Whatever the client painted comes off the rest. Of 100 × 50 missing, a painted 100 × 30
    // leaves 100 × 20, and the window is done when nothing is left.
    XSubtractRegion(repaint->left.get(), part.get(), repaint->left.get());
    if (!XEmptyRegion(repaint->left.get())) return true;
    // The damage id is read from the entry, so it has to be destroyed before the entry is erased.
    XDamageDestroy(display_, repaint->damage);
    repaints_.erase(repaint);
    return true;
}

// Ends the wait for a window that was unmapped, destroyed or moved under another parent; otherwise
// it would hold up the pictures until the deadline. A window that is not followed is ignored.
void RepaintWatch::forget(Window window, bool destroyed) {
    auto repaint =
        std::find_if(repaints_.begin(), repaints_.end(), [&](const Repaint& r) { return r.id == window; });
    if (repaint == repaints_.end()) return;
    // The server drops a destroyed window's damage with it.
    if (!destroyed) XDamageDestroy(display_, repaint->damage);
    repaints_.erase(repaint);
}

// More than a query: once the deadline has passed, it drops every window still unpainted, and the
// pictures then start with what their pixmaps hold.
bool RepaintWatch::waiting() {
    if (repaints_.empty()) return false;
    if (std::chrono::steady_clock::now() < deadline_) return true;
    for (const auto& repaint : repaints_) XDamageDestroy(display_, repaint.damage);
    repaints_.clear();
    return false;
}

// --- the desktop ---

struct DesktopComposer::Tracked {
    // Position and size use the server's terms: x and y are the outer corner of the border in root
    // coordinates, width and height leave the border out.
    Window id = None;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int border = 0;
    bool mapped = false;
    // Attributes, owner and pixmap are read again before the next picture.
    bool stale = true;
    bool inputOnly = false;
    // Set by refresh() from the owning process. Such a window gets no picture, and compose()
    // passes over it, so what lies below shows.
    bool excluded = false;
    // Belongs to Xlib and is not freed here.
    XRenderPictFormat* format = nullptr;
    // Pixmap and picture are obtained together in refresh() and given back together in release().
    Pixmap pixmap = None;
    Picture picture = None;
};

// Only prepares the members; the redirection happens in make(), which has the trap to tell whether
// it failed. The atoms are created if need be, so they are valid even before a program sets the
// properties.
DesktopComposer::DesktopComposer(Display* display, std::vector<int32_t> excludedProcesses)
    : display_(display),
      root_(DefaultRootWindow(display)),
      excluded_(std::move(excludedProcesses)),
      wallpaperAtom_(XInternAtom(display, "_XROOTPMAP_ID", False)),
      pidAtom_(XInternAtom(display, "_NET_WM_PID", False)),
      repaints_(display) {}

std::unique_ptr<DesktopComposer> DesktopComposer::make(Display* display,
                                                       std::vector<int32_t> excludedProcesses,
                                                       ErrorTrap& trap) {
    std::unique_ptr<DesktopComposer> composer(new DesktopComposer(display, std::move(excludedProcesses)));
    // No client paints between the redirection and the exposures: what the clients paint after
    // them is theirs.
    XGrabServer(display);
    // With automatic redirection the server still puts the windows on the screen itself, so the
    // user's desktop keeps working as before.
    XCompositeRedirectSubwindows(display, composer->root_, CompositeRedirectAutomatic);
    if (trap.failed()) {
        XUngrabServer(display);
        return nullptr;
    }
    // The events first, then the list: a change between the two arrives as an event.
    XSelectInput(display, composer->root_, SubstructureNotifyMask | PropertyChangeMask);
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the children bottom to top. windows_ starts in that order, and follow() has
    // to keep it, because compose() takes the position in the list for the stacking.
    if (XQueryTree(display, composer->root_, &root, &parent, &children, &count)) {
        const XMemory<Window> owned(children);
        for (unsigned int i = 0; i < count; ++i) {
            Tracked window;
            window.id = children[i];
            XWindowAttributes attributes{};
            // A window gone meanwhile fails only its own read.
            if (!XGetWindowAttributes(display, window.id, &attributes)) continue;
            // The entry stays stale: owner, format and pixmap are read by refresh() before the
            // first picture, not while the server is grabbed.
            window.mapped = attributes.map_state != IsUnmapped;
            window.x = attributes.x;
            window.y = attributes.y;
            window.width = attributes.width;
            window.height = attributes.height;
            window.border = attributes.border_width;
            window.inputOnly = attributes.c_class == InputOnly;
            composer->windows_.push_back(window);
        }
    }
    // Without Damage nothing tells when a client has painted: the pictures start at once.
    if (composer->repaints_.available()) composer->exposeCovered(trap);
    // The flush matters: an ungrab left in the output buffer would keep every other client frozen.
    XUngrabServer(display);
    XFlush(display);
    (void)trap.failed();
    return composer;
}

// Every shown window's pixmap holds, where other windows covered it, their pixels: those parts
// are cleared, which tells the clients to paint them, and followed until they have.
void DesktopComposer::exposeCovered(ErrorTrap& trap) {
    // From the top window down; the inner loop covers the windows above the current one, so the
    // topmost shown window has nothing to expose.
    for (auto window = windows_.rbegin(); window != windows_.rend(); ++window) {
        if (!window->mapped || window->inputOnly) continue;
        const int inside = window->border;
        RegionHandle covered(XCreateRegion());
        for (auto upper = windows_.rbegin(); upper != window; ++upper) {
            if (!upper->mapped || upper->inputOnly) continue;
            const int left = std::max(window->x, upper->x);
            const int top = std::max(window->y, upper->y);
            const int right =
                std::min(window->x + window->width + 2 * inside, upper->x + upper->width + 2 * upper->border);
            const int bottom = std::min(window->y + window->height + 2 * inside,
                                        upper->y + upper->height + 2 * upper->border);
            if (right <= left || bottom <= top) continue;
            // From root coordinates to the window's own, which start inside its border: a window
            // at 100 with border 2, covered from 150 on, is cleared from 48.
            const int x = left - window->x - inside;
            const int y = top - window->y - inside;
            expose(display_, window->id, x, y, right - left, bottom - top, kOwnerSearchDepth);
            const RegionHandle part = rectangleRegion(x, y, right - left, bottom - top);
            // A union, so that a spot under several windows is waited for once.
            XUnionRegion(covered.get(), part.get(), covered.get());
        }
        if (!XEmptyRegion(covered.get())) repaints_.add(window->id, covered.release());
    }
    // Needs all the clearing above to have been requested already; damages created earlier would
    // report it as painting.
    repaints_.start();
    (void)trap.failed();
}

// Pictures go before the pixmaps they draw from or into. Event selection and redirection are
// undone last.
DesktopComposer::~DesktopComposer() {
    for (auto& window : windows_) release(window);
    if (wallpaper_) XRenderFreePicture(display_, wallpaper_);
    if (targetPicture_) XRenderFreePicture(display_, targetPicture_);
    if (target_) XFreePixmap(display_, target_);
    XSelectInput(display_, root_, NoEventMask);
    XCompositeUnredirectSubwindows(display_, root_, CompositeRedirectAutomatic);
}

// Gives up this client's name for the pixmap, not the window's contents. The entry becomes stale,
// so the next compose() names the pixmap anew; with nothing held, that mark is the only effect.
void DesktopComposer::release(Tracked& window) {
    if (window.picture) XRenderFreePicture(display_, window.picture);
    if (window.pixmap) XFreePixmap(display_, window.pixmap);
    window.picture = None;
    window.pixmap = None;
    window.stale = true;
}

// The pointer goes into windows_ and holds only until the list next changes. Null means the window
// is not a known child of the root.
DesktopComposer::Tracked* DesktopComposer::find(Window window) {
    auto found =
        std::find_if(windows_.begin(), windows_.end(), [&](const Tracked& t) { return t.id == window; });
    return found == windows_.end() ? nullptr : &*found;
}

// Puts `window` just above `above`, or at the bottom when `above` is None.
void DesktopComposer::restack(Window window, Window above) {
    auto moving =
        std::find_if(windows_.begin(), windows_.end(), [&](const Tracked& t) { return t.id == window; });
    if (moving == windows_.end()) return;
    Tracked kept = std::move(*moving);
    windows_.erase(moving);
    auto place = windows_.begin();
    if (above != None) {
        // Looked up after the erase, which shifts positions. With A, B, C from the bottom, putting
        // A above B gives B, A, C; an unknown sibling puts the window on top.
        auto sibling =
            std::find_if(windows_.begin(), windows_.end(), [&](const Tracked& t) { return t.id == above; });
        place = sibling == windows_.end() ? windows_.end() : sibling + 1;
    }
    windows_.insert(place, std::move(kept));
}

// Applies one event to the list without drawing. Geometry and stacking are changed at once, while
// pixmaps are only released here and fetched again by refresh().
void DesktopComposer::follow(const XEvent& event) {
    switch (event.type) {
        case CreateNotify: {
            const XCreateWindowEvent& created = event.xcreatewindow;
            // A window created around the time make() read the list can be in it already, and must
            // not be added twice. The new entry is unmapped, with its geometry still to come.
            if (created.parent != root_ || find(created.window)) return;
            Tracked window;
            window.id = created.window;
            windows_.push_back(window);  // new windows start on top
            return;
        }
        case DestroyNotify: {
            repaints_.forget(event.xdestroywindow.window, true);
            if (Tracked* window = find(event.xdestroywindow.window)) {
                release(*window);
                // Release comes first, as erasing makes `window` invalid. The test compares with
                // the event's id for the same reason.
                std::erase_if(windows_,
                              [&](const Tracked& t) { return t.id == event.xdestroywindow.window; });
            }
            return;
        }
        case ReparentNotify: {
            const XReparentEvent& moved = event.xreparent;
            // A window that comes under the root joins the list on top. One that leaves it, for
            // example into a window manager's frame, is dropped, since it then appears as part of
            // its new top-level window.
            if (moved.parent == root_) {
                if (find(moved.window)) return;
                Tracked window;
                window.id = moved.window;
                XWindowAttributes attributes{};
                window.mapped = XGetWindowAttributes(display_, moved.window, &attributes) &&
                                attributes.map_state != IsUnmapped;
                windows_.push_back(window);
            } else if (Tracked* window = find(moved.window)) {
                repaints_.forget(moved.window);
                release(*window);
                std::erase_if(windows_, [&](const Tracked& t) { return t.id == moved.window; });
            }
            return;
        }
        case MapNotify:
            if (Tracked* window = find(event.xmap.window)) {
                release(*window);  // a mapped window has a new pixmap
                window->mapped = true;
            }
            return;
        case UnmapNotify:
            repaints_.forget(event.xunmap.window);
            if (Tracked* window = find(event.xunmap.window)) {
                release(*window);
                window->mapped = false;
            }
            return;
        case ConfigureNotify: {
            const XConfigureEvent& changed = event.xconfigure;
            Tracked* window = find(changed.window);
            if (!window) return;
            // Compared before the fields are overwritten. A mere move keeps the pixmap, so
            // dragging a window does not cost a refresh.
            if (changed.width != window->width || changed.height != window->height ||
                changed.border_width != window->border)
                release(*window);  // a resized window has a new pixmap
            window->x = changed.x;
            window->y = changed.y;
            window->width = changed.width;
            window->height = changed.height;
            window->border = changed.border_width;
            // `above` in the event names the sibling directly below the window, None when it is at
            // the bottom, which is just what restack() takes.
            restack(changed.window, changed.above);
            return;
        }
        case CirculateNotify: {
            const XCirculateEvent& circulated = event.xcirculate;
            auto moving = std::find_if(windows_.begin(), windows_.end(),
                                       [&](const Tracked& t) { return t.id == circulated.window; });
            if (moving == windows_.end()) return;
            Tracked kept = std::move(*moving);
            windows_.erase(moving);
            if (circulated.place == PlaceOnTop) {
                windows_.push_back(std::move(kept));
            } else {
                windows_.insert(windows_.begin(), std::move(kept));
            }
            return;
        }
        case PropertyNotify:
            if (event.xproperty.window == root_ && event.xproperty.atom == wallpaperAtom_)
                wallpaperStale_ = true;
            return;
        default:
            // Damage events have no fixed type number, so they cannot have a case of their own.
            repaints_.follow(event);
            return;
    }
}

// compose() calls this only for a mapped, stale entry. Such an entry holds no pixmap or picture,
// since stale is set either at the start or by release(), so nothing is overwritten unfreed.
void DesktopComposer::refresh(Tracked& window, ErrorTrap& trap) {
    // Cleared first, so that a window that ends up without a picture is not read again for each
    // frame, only after an event has released it.
    window.stale = false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window.id, &attributes)) {
        window.mapped = false;
        (void)trap.failed();
        return;
    }
    window.x = attributes.x;
    window.y = attributes.y;
    window.width = attributes.width;
    window.height = attributes.height;
    window.border = attributes.border_width;
    window.mapped = attributes.map_state != IsUnmapped;
    window.inputOnly = attributes.c_class == InputOnly;
    if (!window.mapped || window.inputOnly) return;
    const int32_t owner = ownerOf(display_, window.id, pidAtom_, kOwnerSearchDepth);
    // An unknown owner is 0 and never matches, even if 0 is among the excluded processes.
    window.excluded = owner != 0 && std::find(excluded_.begin(), excluded_.end(), owner) != excluded_.end();
    if (window.excluded) return;
    window.format = XRenderFindVisualFormat(display_, attributes.visual);
    if (!window.format) return;
    // The named pixmap includes the border, which is why compose() adds twice the border to the
    // size.
    window.pixmap = XCompositeNameWindowPixmap(display_, window.id);
    window.picture = XRenderCreatePicture(display_, window.pixmap, window.format, 0, nullptr);
    if (trap.failed()) {
        // Gone or unmapped meanwhile: its events follow.
        release(window);
        // release() has just marked the entry stale; without this, the failing requests would be
        // repeated for every picture.
        window.stale = false;
        (void)trap.failed();
    }
}

void DesktopComposer::readWallpaper(ErrorTrap& trap) {
    wallpaperStale_ = false;
    // Only the picture is ours. The pixmap belongs to the program that set the property and is not
    // freed.
    if (wallpaper_) XRenderFreePicture(display_, wallpaper_);
    wallpaper_ = None;
    const auto published = readLongs(display_, root_, wallpaperAtom_, XA_PIXMAP, 1);
    if (!published || published->empty()) return;
    const auto pixmap = Pixmap(published->front());
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    // The id may outlive its pixmap, so it is tested first. The picture below uses the default
    // visual's format, which fits only a pixmap of the default depth. Without a wallpaper,
    // compose() fills with black.
    if (!XGetGeometry(display_, pixmap, &root, &x, &y, &width, &height, &border, &depth) ||
        int(depth) != DefaultDepth(display_, DefaultScreen(display_))) {
        (void)trap.failed();
        return;
    }
    // Lets a pixmap smaller than the desktop repeat as a tile: with one 256 wide, column 1000
    // shows its column 232.
    XRenderPictureAttributes repeat{};
    repeat.repeat = RepeatNormal;
    wallpaper_ = XRenderCreatePicture(
        display_, pixmap, XRenderFindVisualFormat(display_, DefaultVisual(display_, DefaultScreen(display_))),
        CPRepeat, &repeat);
    if (trap.failed()) wallpaper_ = None;  // the pixmap went with the program that set it
}

// Draws the given part of the root and returns None while repaints are awaited. The pixmap stays
// the composer's: the next call draws over it, or frees it when the size changes.
Pixmap DesktopComposer::compose(int x, int y, int width, int height, ErrorTrap& trap) {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        follow(event);
    }
    // Asked after the queue is emptied, since the damage reports in it may just have ended the
    // wait.
    if (repaints_.waiting()) return None;
    if (wallpaperStale_) readWallpaper(trap);
    for (auto& window : windows_) {
        if (window.mapped && window.stale) refresh(window, trap);
    }

    // Kept between calls of the same size, so that a steady capture does not create a pixmap per
    // frame.
    if (!target_ || width != targetWidth_ || height != targetHeight_) {
        if (targetPicture_) XRenderFreePicture(display_, targetPicture_);
        if (target_) XFreePixmap(display_, target_);
        const int screen = DefaultScreen(display_);
        target_ = XCreatePixmap(display_, root_, unsigned(width), unsigned(height),
                                unsigned(DefaultDepth(display_, screen)));
        targetPicture_ = XRenderCreatePicture(
            display_, target_, XRenderFindVisualFormat(display_, DefaultVisual(display_, screen)), 0,
            nullptr);
        targetWidth_ = width;
        targetHeight_ = height;
    }

    // From the top down, each window keeps the part of it that no opaque window above covers, so
    // that every pixel is drawn once (twice under a window with alpha).
    struct Drawn {
        const Tracked* window;
        RegionHandle visible;
    };
    std::vector<Drawn> drawn;
    RegionHandle covered(XCreateRegion());
    const RegionHandle bounds = rectangleRegion(0, 0, width, height);
    for (auto window = windows_.rbegin(); window != windows_.rend(); ++window) {
        if (!window->mapped || !window->picture) continue;
        RegionHandle visible =
            rectangleRegion(window->x - x, window->y - y, window->width + 2 * window->border,
                            window->height + 2 * window->border);
        // Cut to the picture first, then by the opaque windows above. A window wholly outside or
        // wholly covered ends up empty and is not drawn.
        XIntersectRegion(visible.get(), bounds.get(), visible.get());
        XSubtractRegion(visible.get(), covered.get(), visible.get());
        if (XEmptyRegion(visible.get())) continue;
        // A window with alpha adds nothing to `covered`, so the windows below it and the
        // background are still drawn for it to blend with.
        if (!hasAlpha(window->format)) XUnionRegion(covered.get(), visible.get(), covered.get());
        // Holds a pointer into windows_, which is valid because no event is followed before the
        // drawing ends.
        drawn.push_back({&*window, std::move(visible)});
    }

    RegionHandle background(XCreateRegion());
    XSubtractRegion(bounds.get(), covered.get(), background.get());
    if (!XEmptyRegion(background.get())) {
        XRenderSetPictureClipRegion(display_, targetPicture_, background.get());
        if (wallpaper_) {
            // Reading from x, y keeps the wallpaper aligned with the root, whichever part is
            // captured. The clip limits the full-size request to the uncovered background.
            XRenderComposite(display_, PictOpSrc, wallpaper_, None, targetPicture_, x, y, 0, 0, 0, 0,
                             unsigned(width), unsigned(height));
        } else {
            const XRenderColor black{0, 0, 0, 0xFFFF};
            XRenderFillRectangle(display_, PictOpSrc, targetPicture_, &black, 0, 0, unsigned(width),
                                 unsigned(height));
        }
    }
    // `drawn` was filled from the top down. Going backwards paints the lower windows first, as
    // blending needs.
    for (auto item = drawn.rbegin(); item != drawn.rend(); ++item) {
        const Tracked& window = *item->window;
        XRenderSetPictureClipRegion(display_, targetPicture_, item->visible.get());
        // Opaque windows are copied, the others blended. The destination is the outer corner
        // relative to the capture: a window at 300 in a picture that starts at 250 lands at 50,
        // and negative positions are cut by the clip.
        XRenderComposite(display_, hasAlpha(window.format) ? PictOpOver : PictOpSrc, window.picture, None,
                         targetPicture_, 0, 0, 0, 0, window.x - x, window.y - y,
                         unsigned(window.width + 2 * window.border),
                         unsigned(window.height + 2 * window.border));
    }
    return target_;
}

// --- one window ---

std::unique_ptr<WindowContents> WindowContents::make(Display* display, Window window, ErrorTrap& trap) {
    std::unique_ptr<WindowContents> contents(new WindowContents(display, window));
    XWindowAttributes attributes{};
    // No client paints between the redirection and the exposures (see DesktopComposer::make).
    XGrabServer(display);
    const bool read = XGetWindowAttributes(display, window, &attributes) != 0;
    XSelectInput(display, window, StructureNotifyMask);
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    // An unmapped window has nothing to clear and nobody to wait for; its pixmap is requested in
    // contents() instead.
    if (read && contents->repaints_.available() && attributes.map_state != IsUnmapped) {
        RegionHandle covered(XCreateRegion());
        for (XRectangle part : hiddenParts(display, window, attributes)) {
            expose(display, window, part.x, part.y, part.width, part.height, kOwnerSearchDepth);
            XUnionRectWithRegion(&part, covered.get(), covered.get());
        }
        if (!XEmptyRegion(covered.get())) {
            contents->repaints_.add(window, covered.release());
            contents->repaints_.start();
        }
    }
    XUngrabServer(display);
    XFlush(display);
    // Checked after the ungrab, so that no failure leaves the server grabbed. Returning null also
    // destroys `contents`, which undoes the selection and the redirection.
    if (trap.failed() || !read) return nullptr;
    contents->depth_ = attributes.depth;
    contents->border_ = attributes.border_width;
    contents->format_ = XRenderFindVisualFormat(display, attributes.visual);
    return contents;
}

WindowContents::~WindowContents() {
    release();
    if (converted_) XFreePixmap(display_, converted_);
    XSelectInput(display_, window_, NoEventMask);
    XCompositeUnredirectWindow(display_, window_, CompositeRedirectAutomatic);
}

// Called whenever the window may have another pixmap; the next contents() then names the current
// one.
void WindowContents::release() {
    if (pixmap_) XFreePixmap(display_, pixmap_);
    pixmap_ = None;
}

// Gives nullopt while repaints are awaited or the window has no pixmap; the caller may try again
// later. The pixmap in the result stays this object's. Width and height matter only for the
// converted copy.
std::optional<WindowContents::Source> WindowContents::contents(int width, int height, ErrorTrap& trap) {
    // Mapping again or resizing gives the window a new pixmap.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // Damage reports are used up here, so the checks below see only the window's own events.
        if (repaints_.follow(event)) continue;
        if (event.type == MapNotify || event.type == UnmapNotify || event.type == DestroyNotify) release();
        if (event.type == UnmapNotify || event.type == DestroyNotify)
            repaints_.forget(window_, event.type == DestroyNotify);
        // A plain move releases the pixmap too; naming it again is all that costs.
        if (event.type == ConfigureNotify) {
            border_ = event.xconfigure.border_width;
            release();
        }
    }
    if (repaints_.waiting()) return std::nullopt;
    if (!pixmap_) {
        pixmap_ = XCompositeNameWindowPixmap(display_, window_);
        // An unmapped window has no pixmap to name, and the request fails. pixmap_ goes back to
        // None so that the next call tries again.
        if (trap.failed()) {
            pixmap_ = None;  // not shown now
            return std::nullopt;
        }
    }
    const int screen = DefaultScreen(display_);
    // The window's own pixmap is handed out without copying. It includes the border, so the
    // contents start at border_, border_.
    if (depth_ == DefaultDepth(display_, screen)) return Source{pixmap_, border_, border_};

    // Another depth (a window with alpha): converted into the screen's, laid on black.
    if (!format_) return std::nullopt;
    if (!converted_ || width != convertedWidth_ || height != convertedHeight_) {
        if (converted_) XFreePixmap(display_, converted_);
        converted_ = XCreatePixmap(display_, DefaultRootWindow(display_), unsigned(width), unsigned(height),
                                   unsigned(DefaultDepth(display_, screen)));
        convertedWidth_ = width;
        convertedHeight_ = height;
    }
    // Made anew on each call, since pixmap_ may have changed since the last one.
    const Picture source = XRenderCreatePicture(display_, pixmap_, format_, 0, nullptr);
    const Picture target = XRenderCreatePicture(
        display_, converted_, XRenderFindVisualFormat(display_, DefaultVisual(display_, screen)), 0, nullptr);
    const XRenderColor black{0, 0, 0, 0xFFFF};
    // Needed every time: blending onto the reused pixmap would otherwise let the previous picture
    // show through.
    XRenderFillRectangle(display_, PictOpSrc, target, &black, 0, 0, unsigned(width), unsigned(height));
    XRenderComposite(display_, PictOpOver, source, None, target, border_, border_, 0, 0, 0, 0,
                     unsigned(width), unsigned(height));
    XRenderFreePicture(display_, source);
    XRenderFreePicture(display_, target);
    // The copy above already started inside the border, so the contents begin at 0, 0.
    return Source{converted_, 0, 0};
}

// Takes one picture and takes everything down again. The result is row by row, one value per
// pixel, or nullopt if the size is empty, composition is not possible, or no picture could be read
// in time.
std::optional<std::vector<uint32_t>> desktopWithout(Display* display, int32_t excludedProcess, int x, int y,
                                                    int width, int height, std::chrono::milliseconds wait) {
    if (width < 1 || height < 1 || !canCompose(display)) return std::nullopt;
    std::unique_ptr<DesktopComposer> composer;
    {
        // In a scope of its own, because the loop takes a trap too and would wait for this one.
        ErrorTrap trap(display);
        composer = DesktopComposer::make(display, {excludedProcess}, trap);
    }
    if (!composer) return std::nullopt;
    std::optional<std::vector<uint32_t>> still;
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        {
            // One trap a turn: the traps of the whole process wait while one is held.
            ErrorTrap trap(display);
            // None means that clients are still painting: leave the scope, sleep and ask again.
            // Once there is a pixmap, the loop ends, whether or not reading it works.
            if (const Pixmap composed = composer->compose(x, y, width, height, trap)) {
                XImage* image =
                    XGetImage(display, composed, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
                if (image && !trap.failed()) {
                    // Pixel (5, 2) of a picture 100 wide goes to index 205. The top byte is set to
                    // full opacity, so 0x00336699 is stored as 0xFF336699.
                    still.emplace(size_t(width) * size_t(height));
                    for (int row = 0; row < height; ++row) {
                        for (int column = 0; column < width; ++column)
                            (*still)[size_t(row) * size_t(width) + size_t(column)] =
                                uint32_t(XGetPixel(image, column, row)) | 0xFF000000u;
                    }
                }
                if (image) XDestroyImage(image);
                break;
            }
            (void)trap.failed();
        }
        // Tested after the attempt, so even a wait of 0 gets one try. The sleep comes after the
        // trap's scope, which lets other threads use theirs.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Windows may have gone meanwhile: releasing what followed them may fail.
    ErrorTrap trap(display);
    // Done by hand while the trap is alive. Left to the end of the function, the trap, declared
    // later, would be destroyed before the composer.
    composer.reset();
    return still;
}

}  // namespace kiv::capture::x11
