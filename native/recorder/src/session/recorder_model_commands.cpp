// The host's commands and the cancel that ends the recorder.
#include <utility>

#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/recorder/session/take_assembly.hpp"

namespace kiv::recorder {

ui::Task<> MainRecorderModel::handle(RecorderCommand command) {
    // The count-in reacts to the phase having left countdown.
    if (phase_ == Phase::countdown && command == RecorderCommand::stop) {
        setPhase(Phase::idle);
        countInView().close();
        co_return;
    }
    switch (command) {
        case RecorderCommand::pause:
            co_await pause();
            break;
        case RecorderCommand::resume:
            co_await resume();
            break;
        case RecorderCommand::stop:
            co_await stop();
            break;
        case RecorderCommand::cancel:
            cancel();
            break;
        case RecorderCommand::restart:
            co_await restart();
            break;
        case RecorderCommand::toggleCameraPreview:
            setCameraPreviewVisible(!cameraPreviewVisible_);
            break;
        case RecorderCommand::showControls:
            setRevealsRecordingControls(true);
            break;
        case RecorderCommand::themeDark:
            setDarkAppearance(true);
            break;
        case RecorderCommand::themeLight:
            setDarkAppearance(false);
            break;
    }
}

void MainRecorderModel::cancel() {
    // One teardown is enough; a second cancel while it runs changes nothing.
    if (kept_.cancelled) return;
    kept_.cancelled = true;
    kept_.timer.invalidate();
    // A join of the take under way stops rather than write into the folder the discard removes.
    if (services_.takeAssembly) services_.takeAssembly->cancel();
    tearDownStart_ = services_.scheduler->oneShot(0, [alive = std::weak_ptr(alive_)] { tearDown(alive); });
}

ui::Task<> MainRecorderModel::tearDown(std::weak_ptr<Alive> alive) {
    const auto held = alive.lock();
    if (!held || !held->model) co_return;
    // The discard reports nothing back: the recorder ends whatever it met.
    co_await held->model->discardTake(false, true);
    if (held->model) held->model->services_.terminate();
}

void MainRecorderModel::endBySignal(std::string signal) {
    if (endingBySignal_) return;
    endingBySignal_ = true;
    ui::startTask(
        [alive = std::weak_ptr(alive_), signal = std::move(signal)] { return endForSignal(alive, signal); });
}

ui::Task<> MainRecorderModel::endForSignal(std::weak_ptr<Alive> alive, std::string signal) {
    const auto held = alive.lock();
    if (!held || !held->model) co_return;
    MainRecorderModel* model = held->model;
    if (model->phase_ == Phase::countdown || model->takeStarting_) {
        // Nothing recorded yet: the count-in's take goes as with "cancel", which ends the recorder.
        model->cancel();
        co_return;
    }
    if (model->phase_ == Phase::recording || model->phase_ == Phase::paused) {
        // Named, so that the error handed to the waiting call is a plain move of a local.
        foundation::Error reason{"The recorder was asked to quit (" + signal + ")."};
        co_await model->handleUnexpectedStreamStop(std::move(reason));
    }
    // A take being finished ends the recorder itself; should it fail, the recorder ends here.
    while (held->model && held->model->phase_ == Phase::finalizing)
        co_await held->model->services_.scheduler->sleep(0.1);
    if (held->model) held->model->services_.terminate();
}

bool MainRecorderModel::sourcesChosen() const {
    switch (mode_) {
        case Mode::screenCamera:
            return selectedSource_ && selectedCamera_;
        case Mode::screen:
            return selectedSource_.has_value();
        case Mode::camera:
            return selectedCamera_ != nullptr;
    }
    return false;
}

}  // namespace kiv::recorder
