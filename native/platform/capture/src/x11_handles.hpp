#pragma once
// Owners of the X11 resources the capture module holds, and a scoped trap for X protocol errors.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <mutex>

namespace kiv::capture::x11 {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// Memory that Xlib hands out and XFree releases (property data, window lists, class names).
struct XFreeDeleter {
    void operator()(void* memory) const {
        if (memory) XFree(memory);
    }
};
template <class T>
using XMemory = std::unique_ptr<T, XFreeDeleter>;

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
using MonitorList = std::unique_ptr<XRRMonitorInfo[], MonitorsDeleter>;

// While alive, X protocol errors of `display` are recorded instead of reaching Xlib's default
// handler, which would end the process: a window can be destroyed by its owner between listing it
// and reading it. Errors of other connections go on to the handler that was installed before.
// Xlib's handler is process-wide, so traps are taken one at a time across threads.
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

}  // namespace kiv::capture::x11
