#pragma once
// The engines and services a recorder model under test is built with. Each test builds them here
// and swaps in the doubles it observes or the services it reads.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio_doubles.hpp"
#include "engine_doubles.hpp"
#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/capture_stream.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/audio/recorded_microphone.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/task.hpp"
#include "kiv/ui/virtual_scheduler.hpp"
#include "view_doubles.hpp"

namespace kiv::recorder::rig {

// What the engines read of the window system.
struct Desktop {
    ui::Scheduler& scheduler;
    capture::ShareableContentProvider& screens;
    capture::PointerSource& pointer;
    ui::SleepNotifier& sleep;
};

// A desktop on virtual time for a model under test: the scheduler, a folder with the defaults in
// it, and fakes of the screens, the pointer and the sleep notifications.
struct VirtualDesktop {
    ui::VirtualScheduler scheduler;
    testsupport::TempDir folder;
    foundation::SettingsStore defaults{folder.file("defaults.json")};
    capture::FakeShareableContentProvider screens;
    capture::FakePointerSource pointer;
    ui::FakeSleepNotifier sleep;

    Desktop desktop() { return {scheduler, screens, pointer, sleep}; }
};

inline ui::Task<> markEnded(ui::Task<> task, bool& ended) {
    co_await std::move(task);
    ended = true;
}

// Runs a task on the main loop until it ends: false when it has not ended within `limit`.
inline bool runToEnd(ui::Task<> task, std::chrono::milliseconds limit) {
    bool ended = false;
    markEnded(std::move(task), ended);
    ui::processEventsUntil([&] { return ended; }, limit);
    return ended;
}

// Chooses the first display of `screens` and the first of `cameras`, at 1080p and 720p.
inline void chooseFirstDisplayAndCamera(RecorderModel& model, capture::ShareableContentProvider& screens,
                                        capture::CameraList& cameras) {
    auto content = screens.content({});
    ASSERT_TRUE(content.ok() && !content->displays.empty());
    model.setSelectedSource(CaptureSource::display(content->displays.front()));
    const auto devices = cameras.devices();
    ASSERT_FALSE(devices.empty());
    model.setSelectedCamera(devices.front());
    model.setCameraQuality(CameraQuality::hd720);
    model.setScreenQuality(ScreenQuality::fullHD);
}

// A cursor recorder on the desktop whose movies all start at 0 s.
inline std::unique_ptr<CursorRecorder> cursorRecorder(const Desktop& desktop) {
    return std::make_unique<CursorRecorder>(
        RecordingMouseCollector::Platform{
            desktop.scheduler, desktop.pointer, desktop.sleep, foundation::HostClock::shared(), {}},
        [](const std::filesystem::path&) { return foundation::Result<double>(0.0); });
}

// Doubles of the engines and views: a screen recorder that cannot capture, a fake camera, preview
// panel and silent-microphone watch, and views that note what they are told.
inline MainRecorderModel::Engines doubledEngines(const Desktop& desktop) {
    MainRecorderModel::Engines engines;
    engines.screenRecorder = std::make_unique<ScreenRecorder>(nullptr, desktop.scheduler);
    engines.cameraRecorder = std::make_unique<FakeCameraRecorder>();
    engines.cursorRecorder = cursorRecorder(desktop);
    engines.cameraPreviewPanel = std::make_unique<NotingCameraPreview>();
    engines.silentMicrophone = std::make_unique<doubles::FakeSilentMicWatch>();
    engines.countIn = std::make_unique<doubles::FakeCountIn>();
    engines.areaPicker = std::make_unique<doubles::FakeAreaPicker>();
    engines.areaOutline = std::make_unique<doubles::FakeAreaOutline>();
    engines.warning = std::make_unique<doubles::FakeWarning>();
    return engines;
}

// The first synthetic microphone, as the program's default microphone.
inline RecorderModel::MicrophoneDevicePtr syntheticMicrophone() {
    return std::make_shared<capture::FakeCaptureDevice>(capture::FakeCaptureDevice::Description{
        "synthetic-microphone-1", "Test Mic", "synthetic", {}, {}, {}});
}

// Services that send no event, read no command, apply no appearance and find no default
// microphone, with the given defaults.
inline MainRecorderModel::Services quietServices(ui::Scheduler& scheduler,
                                                 foundation::SettingsStore defaults) {
    MainRecorderModel::Services services;
    services.scheduler = &scheduler;
    services.defaults = std::move(defaults);
    services.send = [](const RecorderEvent&) {};
    services.startCommands = [](CommandReader::Handler) {};
    services.applyAppearance = [](std::optional<bool>) {};
    services.defaultMicrophone = [] { return RecorderModel::MicrophoneDevicePtr(); };
    return services;
}

}  // namespace kiv::recorder::rig
