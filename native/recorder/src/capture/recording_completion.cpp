#include "kiv/recorder/capture/recording_completion.hpp"

namespace kiv::recorder {

void RecordingCompletion::resolve(foundation::Status outcome) {
    if (result_) return;
    result_ = outcome;
    // Taken before anyone runs, so a waiter that waits again sees the outcome at once.
    std::vector<Waiter> waiters = std::move(waiters_);
    waiters_.clear();
    for (Waiter& waiter : waiters) {
        *waiter.outcome = outcome;
        waiter.handle.resume();
    }
}

RecordingCompletion::Awaiter RecordingCompletion::wait() {
    return Awaiter(*this);
}

}  // namespace kiv::recorder
