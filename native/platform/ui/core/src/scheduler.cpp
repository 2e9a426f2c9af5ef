#include "kiv/ui/scheduler.hpp"

namespace kiv::ui {

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        invalidate();
        control_ = std::move(other.control_);
    }
    return *this;
}

void Timer::invalidate() {
    if (!control_) return;
    // Released before cancel() runs, so a cancel that ends up dropping the last handle elsewhere
    // finds this one already empty.
    std::shared_ptr<Control> control = std::move(control_);
    control->cancel();
}

}  // namespace kiv::ui
