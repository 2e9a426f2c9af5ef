#pragma once
// The recorder's own panels for a model under test, for the tests that look at them as the user
// would: the count-in overlay, the area selector and the outline, and on the display the engines
// the program records with.
#include <memory>

#include "display_desktop.hpp"
#include "fake_recorder_model.hpp"
#include "kiv/recorder/panel/area_outline.hpp"
#include "kiv/recorder/panel/area_selector.hpp"
#include "kiv/recorder/panel/countdown_overlay.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/recorder/session/area_choice.hpp"
#include "model_rig.hpp"

namespace kiv::recorder::rig {

// The doubled engines with the real count-in overlay, area selector and outline on the desktop's
// screens.
inline MainRecorderModel::Engines panelEngines(const Desktop& desktop) {
    MainRecorderModel::Engines engines = doubledEngines(desktop);
    engines.countIn = std::make_unique<CountdownOverlay>();
    engines.areaPicker = std::make_unique<AreaSelector>(desktop.screens);
    engines.areaOutline = std::make_unique<AreaOutline>(desktop.screens);
    return engines;
}

// The panels behind the model's views.
inline CountdownOverlay& countdownOverlay(MainRecorderModel& model) {
    return dynamic_cast<CountdownOverlay&>(model.countInView());
}
inline AreaSelector& areaSelector(MainRecorderModel& model) {
    return dynamic_cast<AreaSelector&>(model.area().picker());
}
inline AreaOutline& areaOutline(MainRecorderModel& model) {
    return dynamic_cast<AreaOutline&>(model.area().outline());
}

// The engines the program records with on the display, the cameras taken from `cameras`; the
// preview panel stays a fake.
inline MainRecorderModel::Engines displayEngines(const Desktop& desktop,
                                                 std::shared_ptr<capture::CameraList> cameras) {
    MainRecorderModel::Engines engines = panelEngines(desktop);
    engines.screenRecorder = std::make_unique<ScreenRecorder>(capture::makeX11CaptureStreams(),
                                                              desktop.scheduler, &RecordedMicrophone::make);
    engines.cameraRecorder = std::make_unique<SessionCameraRecorder>(
        capture::makeLinuxCaptureSession(), capture::makeCameraListDirectory(std::move(cameras)),
        desktop.scheduler);
    engines.cursorRecorder = std::make_unique<CursorRecorder>(
        RecordingMouseCollector::Platform{
            desktop.scheduler, desktop.pointer, desktop.sleep, foundation::HostClock::shared(), {}},
        &RecordingFileAnchor::firstPicture);
    engines.silentMicrophone = makeDesktopSilentMicWatch();
    return engines;
}

}  // namespace kiv::recorder::rig
