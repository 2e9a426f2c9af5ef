// The host's commands and the cancel that ends the recorder. Filled in with the command handling.
#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {

ui::Task<> MainRecorderModel::handle(RecorderCommand) {
    co_return;
}

void MainRecorderModel::cancel() {
    kept_.cancelled = true;
}

}  // namespace kiv::recorder
