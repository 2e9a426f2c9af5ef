#pragma once
// Owners of the X11 resources the capture module holds: the shared Xlib owners and error trap, and
// the XRandR monitor list.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "kiv/x11/x11_display.hpp"

namespace kiv::capture::x11 {

using kiv::x11::DisplayHandle;
using kiv::x11::ErrorTrap;
using kiv::x11::readLongs;
using kiv::x11::XMemory;

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
using MonitorList = std::unique_ptr<XRRMonitorInfo[], MonitorsDeleter>;

}  // namespace kiv::capture::x11
