/*
 * Lets the first call through, then only calls at least interval_ after the last accepted one.
 */
#include "kiv/exporter/Support/progress_throttle.hpp"

namespace kiv::exporter {

bool ProgressThrottle::shouldSend(double now) {
    if (hasLast_ && now - last_ < interval_) return false;
    last_ = now;
    hasLast_ = true;
    return true;
}

}  // namespace kiv::exporter
