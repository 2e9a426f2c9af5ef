#pragma once
// Owners of Xlib connections, windows and memory, and the one trap for X protocol errors, shared by
// the platform modules that talk to the X server. Only the platform layer links this target: the
// header brings Xlib's macros (None, Bool, Status) with it.
#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kiv::x11 {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Memory that Xlib hands out and XFree releases (property data, window lists, atom names).
struct XFreeDeleter {
    void operator()(void* memory) const {
        if (memory) XFree(memory);
    }
};
template <class T>
using XMemory = std::unique_ptr<T, XFreeDeleter>;

// A window this process created, destroyed with its owner.
class WindowHandle {
  public:
    WindowHandle(Display* display, Window window) : display_(display), window_(window) {}
    ~WindowHandle() { XDestroyWindow(display_, window_); }
    WindowHandle(const WindowHandle&) = delete;
    WindowHandle& operator=(const WindowHandle&) = delete;
    Window get() const { return window_; }

  private:
    Display* display_;
    Window window_;
};

// The values of a format-32 property of `type` (windows, atoms, cardinals, pixmaps), at most
// `limit` of them; none when the window has no such property, it has another type or format, or the
// request failed. Xlib hands such values over as C longs, whatever the machine's word size.
std::optional<std::vector<unsigned long>> readLongs(Display* display, Window window, Atom property, Atom type,
                                                    long limit);

// While alive, X protocol errors of `display` are recorded instead of reaching Xlib's default
// handler, which would end the process: a window can be destroyed by its owner between listing it
// and reading it. Errors of other connections go on to the handler that was installed before.
// Xlib's handler is process-wide, so every trap of the process takes one lock: traps are taken one
// at a time across threads and modules.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server's answer to every request sent so far, then tells whether any of them
    // failed since the last call; clears the record.
    bool failed();

  private:
    std::unique_lock<std::mutex> turn_;
    Display* display_;
};

}  // namespace kiv::x11
