/*
 * Reports the X11 pointer in two ways. A single reading goes through a connection that is opened
 * on the first request and kept. Continuous monitoring gets its own connection and thread, which
 * turns XInput2 raw events into down, up and drag events and hands them to a callback on that
 * thread. Each event gets its place from a fresh pointer query and its time from the server's
 * timestamp, moved onto the host clock. A monitor is created only after the extension, its version
 * and the event selection have been checked.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "kiv/capture/pointer.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "x11_handles.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace kiv::capture {

namespace {

using x11::DisplayHandle;

DisplayHandle openDisplay(const std::string& name) {
    return DisplayHandle(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

struct QueriedPointer {
    PointerLocation location;
    unsigned mask = 0;
};

// The pointer on the default screen's root window; none when it is on another screen of the display.
std::optional<QueriedPointer> queryPointer(Display* display) {
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY,
                       &mask)) {
        return std::nullopt;
    }
    return QueriedPointer{{static_cast<double>(rootX), static_cast<double>(rootY)}, mask};
}

// Owns the display and both pipe ends. The worker starts in the constructor body, once the other
// members are ready, and is joined before the pipe is closed because it polls the read end.
class X11PointerMonitor final : public PointerMonitor {
  public:
    X11PointerMonitor(DisplayHandle display, int opcode, int wakeRead, int wakeWrite,
                      std::function<void(const PointerEvent&)> deliver)
        : display_(std::move(display)),
          opcode_(opcode),
          wakeRead_(wakeRead),
          wakeWrite_(wakeWrite),
          deliver_(std::move(deliver)) {
        thread_ = foundation::Worker("kiv-x11-pointer", [this] { run(); });
    }

    ~X11PointerMonitor() override {
        // Set before the byte is written, so a thread woken by the pipe already sees the flag. The
        // byte is never read, since the thread leaves for good.
        stopping_ = true;
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    X11PointerMonitor(const X11PointerMonitor&) = delete;
    X11PointerMonitor& operator=(const X11PointerMonitor&) = delete;

  private:
    void run() {
        Display* display = display_.get();
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        while (!stopping_) {
            // The queue is drained before polling: a pointer query in handle can pull events from
            // the socket into Xlib's queue, where poll would not see them.
            while (!stopping_ && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XGenericEventCookie* cookie = &event.xcookie;
                if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
                if (!XGetEventData(display, cookie)) continue;
                // The cookie's data is valid only until XFreeEventData, so handle runs in between
                // and keeps no reference to it.
                handle(cookie->evtype, *static_cast<const XIRawEvent*>(cookie->data));
                XFreeEventData(display, cookie);
            }
            if (stopping_) break;
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents & (POLLERR | POLLHUP)) break;
        }
    }

    void handle(int type, const XIRawEvent& raw) {
        PointerEvent event;
        if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
            const auto button = X11PointerSource::buttonNumber(static_cast<unsigned>(raw.detail));
            // Wheel buttons leave here, before they could enter held_ and turn plain motion into
            // drags.
            if (!button) return;
            event.button = *button;
            if (type == XI_RawButtonPress) {
                event.kind = PointerEventKind::down;
                held_.insert(*button);
            } else {
                event.kind = PointerEventKind::up;
                held_.erase(*button);
            }
        } else if (type == XI_RawMotion) {
            if (held_.empty()) return;
            event.kind = PointerEventKind::drag;
            // The left button first, then the right one, then the lowest other one: std::set
            // orders 0 and 1 before the rest.
            event.button = *held_.begin();
        } else {
            return;
        }
        // Read before the query's round trip, so that wait is not counted as age of the event.
        const double readSeconds = foundation::hostSeconds();
        event.hostSeconds = X11PointerSource::eventSeconds(raw.time, readSeconds);
        if (const auto pointer = queryPointer(display_.get())) event.location = pointer->location;
        deliver_(event);
    }

    DisplayHandle display_;
    int opcode_;
    int wakeRead_;
    int wakeWrite_;
    std::function<void(const PointerEvent&)> deliver_;
    std::set<int> held_;
    std::atomic<bool> stopping_{false};
    foundation::Worker thread_;
};

}  // namespace

// The mutex serialises callers on the one display. A failed opening is remembered through tried
// and not repeated.
struct X11PointerSource::Connection {
    std::mutex mutex;
    bool tried = false;
    DisplayHandle display;
};

X11PointerSource::X11PointerSource(std::string displayName)
    : displayName_(std::move(displayName)), connection_(std::make_unique<Connection>()) {}

X11PointerSource::~X11PointerSource() = default;

std::optional<PointerState> X11PointerSource::current() {
    std::lock_guard guard(connection_->mutex);
    if (!connection_->tried) {
        connection_->tried = true;
        connection_->display = openDisplay(displayName_);
    }
    if (!connection_->display) return std::nullopt;
    const auto pointer = queryPointer(connection_->display.get());
    if (!pointer) return std::nullopt;
    return PointerState{pointer->location, (pointer->mask & Button1Mask) != 0};
}

std::unique_ptr<PointerMonitor> X11PointerSource::monitor(std::function<void(const PointerEvent&)> deliver) {
    DisplayHandle display = openDisplay(displayName_);
    if (!display) return nullptr;
    int opcode = 0;
    int firstEvent = 0;
    int firstError = 0;
    if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &firstEvent, &firstError)) return nullptr;
    // Raw events from master devices, independent of grabs, need version 2.1 or later.
    int major = 2;
    int minor = 2;
    // The call overwrites major and minor with what the server supports: 2.0 is refused, 2.1 and
    // 2.2 pass.
    if (XIQueryVersion(display.get(), &major, &minor) != Success || (major == 2 && minor < 1)) return nullptr;

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    {
        x11::ErrorTrap trap(display.get());
        XISelectEvents(display.get(), DefaultRootWindow(display.get()), &mask, 1);
        if (trap.failed()) return nullptr;
    }

    int wake[2] = {-1, -1};
    // Made last, so the early returns above have no descriptors to close.
    if (::pipe2(wake, O_CLOEXEC) != 0) return nullptr;
    return std::make_unique<X11PointerMonitor>(std::move(display), opcode, wake[0], wake[1],
                                               std::move(deliver));
}

// X counts left, middle, right as 1, 2, 3; here they become 0, 2, 1. The extra buttons follow on:
// 8 becomes 3 and 9 becomes 4.
std::optional<int> X11PointerSource::buttonNumber(unsigned xButton) {
    switch (xButton) {
        case 1:
            return 0;
        case 2:
            return 2;
        case 3:
            return 1;
        default:
            break;
    }
    if (xButton >= 8) return static_cast<int>(xButton) - 5;
    return std::nullopt;  // 0 is no button; 4 to 7 are the wheel
}

double X11PointerSource::eventSeconds(unsigned long serverMs, double readSeconds) {
    if (!std::isfinite(readSeconds)) return readSeconds;
    // Both clocks count milliseconds since boot on CLOCK_MONOTONIC; the server's wraps at 32 bits.
    const auto readMs = static_cast<uint32_t>(static_cast<uint64_t>(std::llround(readSeconds * 1000)));
    // The unsigned difference read as signed survives the wrap: a read at 5 and a server time of
    // 4294967290 give 11 ms. A read at 100.250 s with server time 100240 gives 10 ms, hence
    // 100.240 s.
    const auto behind = static_cast<int32_t>(readMs - static_cast<uint32_t>(serverMs));
    // More than a second apart in either direction, the clocks are taken as unrelated and the read
    // time stands.
    if (behind < -1000 || behind > 1000) return readSeconds;
    return readSeconds - behind / 1000.0;
}

}  // namespace kiv::capture
