// The devices: the lists of sources, cameras and microphones, the selected camera's modes, the
// camera preview and the camera delay. Filled in with the device discovery.
#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {

ui::Task<> MainRecorderModel::refresh() {
    co_return;
}

void MainRecorderModel::refreshCameras(bool) {}

void MainRecorderModel::refreshMicrophones() {}

void MainRecorderModel::refreshSelectedCameraFormats() {}

void MainRecorderModel::reconcileCameraMode() {}

void MainRecorderModel::selectedCameraFormatsChanged() {}

bool MainRecorderModel::supportsCameraQuality(CameraQuality) const {
    return false;
}

bool MainRecorderModel::supportsCameraMode(CameraQuality, int) const {
    return false;
}

std::optional<std::string> MainRecorderModel::cameraModeIssue() const {
    return std::nullopt;
}

std::optional<MicrophoneStartupIssue> MainRecorderModel::microphoneStartupIssue() const {
    return std::nullopt;
}

ui::Task<> MainRecorderModel::prepareCameraPreview() {
    co_return;
}

ui::Task<> MainRecorderModel::requestCamera() {
    co_return;
}

ui::Task<> MainRecorderModel::requestMicrophone() {
    co_return;
}

int64_t MainRecorderModel::cameraDelayMilliseconds() const {
    return 0;
}

void MainRecorderModel::setCameraDelayMilliseconds(int64_t) {}

}  // namespace kiv::recorder
