#pragma once
// A pointer without a window system: a test sets where it is and what is held, and hands events to
// the running monitor as the platform would, from a thread of the monitor's own.
#include <mutex>

#include "kiv/capture/pointer.hpp"

namespace kiv::capture {

class FakePointerSource final : public PointerSource {
  public:
    FakePointerSource();
    ~FakePointerSource() override;

    // What current() answers; none makes it fail.
    std::optional<PointerState> state = PointerState{};
    // When false, monitor() offers no monitor.
    bool monitoring = true;

    std::optional<PointerState> current() override { return state; }
    std::unique_ptr<PointerMonitor> monitor(std::function<void(const PointerEvent&)> deliver) override;

    // Delivers the event to the running monitor, if any, from another thread, and returns once it
    // was delivered. False when no monitor runs.
    bool send(const PointerEvent& event);
    bool isMonitored() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::capture
