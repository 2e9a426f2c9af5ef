// The start of a take: the count-in, the start-up review of the camera and the microphone, and
// the way the take begins once both allow it. Filled in with the start and count-in.
#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {

// For now: no review and no count, straight into the take.
ui::Task<> MainRecorderModel::start() {
    if (!canRecord()) co_return;
    setPhase(Phase::countdown);
    co_await countInAndBegin();
}

// For now the take begins at once, with no count and no review.
ui::Task<> MainRecorderModel::countInAndBegin() {
    co_await beginTake([]() -> ui::Task<bool> { co_return true; }, []() -> ui::Task<> { co_return; });
}

ui::Task<foundation::Status> MainRecorderModel::ensureStartupCameraIsConnected() {
    co_return foundation::Status{};
}

void MainRecorderModel::chooseStartupMicrophone() {}

void MainRecorderModel::continueAfterStartupReview() {}

void MainRecorderModel::retryStartupCamera() {}

void MainRecorderModel::recordScreenOnlyAfterCameraWarning() {}

}  // namespace kiv::recorder
