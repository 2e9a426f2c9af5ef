#include "kiv/ui/x11_selection.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "kiv/x11/x11_display.hpp"

namespace kiv::ui {

namespace {

using Clock = std::chrono::steady_clock;
using foundation::Error;
using foundation::Result;
using x11::DisplayHandle;
using x11::ErrorTrap;
using x11::WindowHandle;
using x11::XMemory;

// Xlib ends the process on a lost connection unless the display has an exit handler of its own;
// returning from it leaves the connection dead, and every later call on it returns at once.
void keepProcessOnLostConnection(Display*, void*) {}

class Reader {
  public:
    Reader(Display* display, Window window, Clock::time_point deadline)
        : display_(display), window_(window), deadline_(deadline) {}

    // The next event of our window that `wanted` accepts; nothing once the deadline has passed or
    // the connection is lost.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& wanted) {
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.xany.window == window_ && wanted(event)) return event;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            const int ready = poll(&connection, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
            if (ready > 0 && (connection.revents & (POLLERR | POLLHUP | POLLNVAL))) return std::nullopt;
        }
    }

    // The server's time of a change to our own window: ICCCM asks for a real time stamp rather
    // than CurrentTime in a conversion request.
    std::optional<Time> serverTime(Atom property) {
        XChangeProperty(display_, window_, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
        const auto event = waitFor(
            [property](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.atom == property; });
        if (!event) return std::nullopt;
        return event->xproperty.time;
    }

    struct Property {
        Atom type = None;
        int format = 0;
        std::string bytes;
    };

    // Reads the whole property in pieces and deletes it (which, during INCR, asks for the next chunk).
    Result<Property> take(Atom property, size_t maxBytes) {
        Property out;
        long offset = 0;  // in 32-bit units, as XGetWindowProperty counts
        constexpr long kPieceLongs = 64 * 1024;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* raw = nullptr;
            const int status = XGetWindowProperty(display_, window_, property, offset, kPieceLongs, False,
                                                  AnyPropertyType, &type, &format, &count, &after, &raw);
            XMemory<unsigned char> data(raw);
            if (status != Success) return Error{"The selection's data could not be read."};
            out.type = type;
            out.format = format;
            if (type == None) break;
            // Xlib hands 32-bit items over as longs.
            const size_t itemSize = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
            const size_t bytes = count * itemSize;
            if (out.bytes.size() + bytes > maxBytes) return Error{"The selection's data is too large."};
            if (bytes > 0) out.bytes.append(reinterpret_cast<const char*>(data.get()), bytes);
            if (after == 0) break;
            offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
        }
        XDeleteProperty(display_, window_, property);
        XFlush(display_);
        return out;
    }

  private:
    Display* display_;
    Window window_;
    Clock::time_point deadline_;
};

}  // namespace

Result<std::string> readX11Selection(std::string_view selection, std::string_view target,
                                     const SelectionReadOptions& options) {
    const auto deadline = Clock::now() + options.timeout;
    DisplayHandle display(XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str()));
    if (!display) return Error{"There is no X display to read the selection from."};
    XSetIOErrorExitHandler(display.get(), &keepProcessOnLostConnection, nullptr);
    // Errors of this connection can only concern our own window and property; the read then fails by
    // its timeout or an empty answer, so the trap is never asked.
    ErrorTrap trap(display.get());

    const Atom selectionAtom = XInternAtom(display.get(), std::string(selection).c_str(), False);
    const Atom targetAtom = XInternAtom(display.get(), std::string(target).c_str(), False);
    const Atom propertyAtom = XInternAtom(display.get(), "KIV_SELECTION", False);
    const Atom incrAtom = XInternAtom(display.get(), "INCR", False);
    if (XGetSelectionOwner(display.get(), selectionAtom) == None) {
        return Error{"Nothing owns the selection."};
    }

    // A small unmapped window of our own receives the data.
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    WindowHandle window(display.get(),
                        XCreateWindow(display.get(), DefaultRootWindow(display.get()), -10, -10, 1, 1, 0,
                                      CopyFromParent, InputOnly, CopyFromParent, CWEventMask, &attributes));
    Reader reader(display.get(), window.get(), deadline);

    const auto time = reader.serverTime(propertyAtom);
    if (!time) return Error{"The X display did not answer in time."};
    XDeleteProperty(display.get(), window.get(), propertyAtom);
    XConvertSelection(display.get(), selectionAtom, targetAtom, propertyAtom, window.get(), *time);
    XFlush(display.get());

    const auto notify = reader.waitFor([selectionAtom](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.selection == selectionAtom;
    });
    if (!notify) return Error{"The selection's owner did not answer in time."};
    if (notify->xselection.property == None) return Error{"The selection's owner refused the conversion."};

    auto first = reader.take(propertyAtom, options.maxBytes);
    if (!first) return first.error();
    if (first->type != incrAtom) {
        if (first->type == None) return Error{"The selection's owner sent no data."};
        if (first->format != 8) return Error{"The selection's owner sent data that is not text."};
        return std::move(first->bytes);
    }

    // INCR: deleting the property (done by take) asks for each next chunk; an empty chunk ends it.
    std::string data;
    for (;;) {
        const auto changed = reader.waitFor([propertyAtom](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.atom == propertyAtom &&
                   e.xproperty.state == PropertyNewValue;
        });
        if (!changed) return Error{"The selection's owner did not send all of its data in time."};
        auto chunk = reader.take(propertyAtom, options.maxBytes - data.size());
        if (!chunk) return chunk.error();
        if (chunk->bytes.empty()) break;
        if (chunk->format != 8) return Error{"The selection's owner sent data that is not text."};
        data += chunk->bytes;
    }
    return data;
}

}  // namespace kiv::ui
