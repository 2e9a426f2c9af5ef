// The host's commands.
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"

namespace kiv::recorder {

// Carries out one host command. Pause, resume, stop and restart are awaited, so the caller's wait
// covers them; the others are plain calls.
ui::Task<> MainRecorderModel::handle(RecorderCommand command) {
    // The count-in reacts to the phase having left countdown.
    if (phase_ == Phase::countdown && command == RecorderCommand::stop) {
        // This stop does not reach take_. The waits in countIn see the changed phase at their next
        // check, and countIn then returns false.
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
            co_await take_->stop();
            break;
        case RecorderCommand::cancel:
            cancel();
            break;
        case RecorderCommand::restart:
            co_await take_->restart();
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

// Tells whether the devices the current mode needs are selected: both for screen with camera,
// otherwise the one in question. A leftover selection of the other kind is ignored.
bool MainRecorderModel::sourcesChosen() const {
    switch (mode_) {
        case Mode::screenCamera:
            return selectedSource_ && selectedCamera_;
        case Mode::screen:
            return selectedSource_.has_value();
        case Mode::camera:
            return selectedCamera_ != nullptr;
    }
    // Reached only by a value outside the three modes, as each case returns.
    return false;
}

}  // namespace kiv::recorder
