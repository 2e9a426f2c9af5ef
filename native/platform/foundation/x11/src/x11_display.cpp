/*
 * Captures X protocol errors by swapping Xlib's process-wide error handler, and reads format-32
 * window properties. An ErrorTrap holds the lock for its whole life, and its syncs settle which
 * errors fall within it. readLongs installs no trap itself, so a caller reading a window that may
 * vanish needs one alive.
 */
#include "kiv/x11/x11_display.hpp"

#include <atomic>

namespace kiv::x11 {
namespace {

// The one lock of every trap in the process, since Xlib has one error handler.
std::mutex trapTurn;
std::atomic<Display*> trappedDisplay{nullptr};
std::atomic<bool> trappedError{false};
std::atomic<XErrorHandler> handlerBefore{nullptr};

int recordError(Display* display, XErrorEvent* event) {
    if (display == trappedDisplay.load()) {
        trappedError = true;
        return 0;
    }
    const XErrorHandler before = handlerBefore.load();
    return before ? before(display, event) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : turn_(trapTurn), display_(display) {
    // Errors of earlier requests must reach the previous handler before the record starts.
    XSync(display_, False);
    trappedError = false;
    trappedDisplay = display_;
    handlerBefore = XSetErrorHandler(recordError);
}

ErrorTrap::~ErrorTrap() {
    // Brings in the last errors while recordError can still catch them; turn_ is released only
    // after this body, once the handler has been dealt with.
    XSync(display_, False);
    const XErrorHandler current = XSetErrorHandler(handlerBefore.load());
    // Someone else installed a handler meanwhile: theirs stays.
    if (current != recordError) XSetErrorHandler(current);
    trappedDisplay = nullptr;
}

bool ErrorTrap::failed() {
    XSync(display_, False);
    return trappedError.exchange(false);
}

std::optional<std::vector<unsigned long>> readLongs(Display* display, Window window, Atom property, Atom type,
                                                    long limit) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, limit, False, type, &actualType,
                                          &format, &count, &after, &data);
    // Owned before the checks, so the early return frees it too.
    const XMemory<unsigned char> owned(data);
    // A missing property or another type still returns Success, so the status alone is not enough.
    if (status != Success || actualType != type || format != 32 || !data) return std::nullopt;
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    return std::vector<unsigned long>(values, values + count);
}

}  // namespace kiv::x11
