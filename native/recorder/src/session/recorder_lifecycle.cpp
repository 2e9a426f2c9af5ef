/*
 * Lets the app end with its last window if there is no model, or if it is idle with no take
 * starting.
 */
#include "kiv/recorder/session/recorder_lifecycle.hpp"

namespace kiv::recorder {

bool RecorderLifecycle::shouldTerminateAfterLastWindowClosed() const {
    if (!model_) return true;
    if (model_->phase() != RecorderModel::Phase::idle) return false;
    return !model_->takeStarting();
}

}  // namespace kiv::recorder
