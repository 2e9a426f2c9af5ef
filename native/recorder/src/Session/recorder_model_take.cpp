// The take: its start with the count-in and start-up review, pause, resume, and a screen recording
// that stops by itself. Filled in with the take's phases.
#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {

ui::Task<> MainRecorderModel::start() {
    co_return;
}

ui::Task<> MainRecorderModel::pause() {
    co_return;
}

ui::Task<> MainRecorderModel::resume() {
    co_return;
}

ui::Task<> MainRecorderModel::handleUnexpectedStreamStop(foundation::Error) {
    co_return;
}

ui::Task<foundation::Status> MainRecorderModel::ensureStartupCameraIsConnected() {
    co_return foundation::Status{};
}

void MainRecorderModel::chooseStartupMicrophone() {}

void MainRecorderModel::continueAfterStartupReview() {}

void MainRecorderModel::retryStartupCamera() {}

void MainRecorderModel::recordScreenOnlyAfterCameraWarning() {}

}  // namespace kiv::recorder
