#pragma once
// The display's own desktop for a model in a test with a Qt application.
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/system_sleep_notifier.hpp"
#include "model_rig.hpp"

namespace kiv::recorder::rig {

// The display's own window system for a model on the main loop: the Qt scheduler, the X11
// screens and pointer, and the system's sleep notifications.
struct DisplayDesktop {
    ui::QtScheduler scheduler;
    capture::X11ShareableContentProvider screens;
    capture::X11PointerSource pointer;
    ui::SystemSleepNotifier sleep;

    Desktop desktop() { return {scheduler, screens, pointer, sleep}; }
};

}  // namespace kiv::recorder::rig
