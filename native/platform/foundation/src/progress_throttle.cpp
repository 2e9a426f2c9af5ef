/*
 * Limits unforced sends to one per interval, counted from the last send, forced or not.
 */
#include "kiv/foundation/progress_throttle.hpp"

namespace kiv::foundation {

bool ProgressThrottle::shouldSend(double now, bool force) {
    if (!force && last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
}

}  // namespace kiv::foundation
