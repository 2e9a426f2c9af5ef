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
    XSync(display_, False);
    trappedError = false;
    trappedDisplay = display_;
    handlerBefore = XSetErrorHandler(recordError);
}

ErrorTrap::~ErrorTrap() {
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

}  // namespace kiv::x11
