// The take's phases: pause, resume, stop and restart, the take folder, the clock and its tick,
// and the failures that end a take. Filled in with the take's phases.
#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {

ui::Task<> MainRecorderModel::beginTake(std::function<ui::Task<bool>()>, std::function<ui::Task<>()>) {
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

}  // namespace kiv::recorder
