// The screen area: the selector's actions, the outline kept in step with the model, and the way
// into and out of an area. Filled in with the source and area choice.
#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {

void MainRecorderModel::connectAreaSelector() {}

void MainRecorderModel::syncArea() {}

void MainRecorderModel::chooseArea() {}

void MainRecorderModel::leaveArea() {}

std::optional<CaptureSource> MainRecorderModel::areaSource(const RecordingArea&) const {
    return std::nullopt;
}

std::vector<CaptureSource> MainRecorderModel::listedSources() const {
    return sources_;
}

}  // namespace kiv::recorder
