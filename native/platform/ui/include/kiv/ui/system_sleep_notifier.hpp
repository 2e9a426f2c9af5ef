#pragma once
// Word of the machine going to sleep from the login manager, over D-Bus.
#include <functional>
#include <memory>

#include "kiv/ui/sleep_notifier.hpp"

namespace kiv::ui {

// The login manager's PrepareForSleep(true) signal on the system bus. Without a system bus there is
// no observation.
class SystemSleepNotifier final : public SleepNotifier {
  public:
    std::unique_ptr<SleepObservation> observe(std::function<void()> willSleep) override;
};

}  // namespace kiv::ui
