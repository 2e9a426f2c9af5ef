#include "kiv/recorder/session/recorder_app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/capture_stream.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/microphone_events.hpp"
#include "kiv/capture/pointer.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/log.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/media/ffmpeg_log.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/capture/camera_recorder.hpp"
#include "kiv/recorder/capture/recorder_camera_settings.hpp"
#include "kiv/recorder/panel/area_outline.hpp"
#include "kiv/recorder/panel/area_selector.hpp"
#include "kiv/recorder/panel/camera_preview_panel.hpp"
#include "kiv/recorder/panel/countdown_overlay.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/silent_mic_hint.hpp"
#include "kiv/recorder/panel/warning_alert.hpp"
#include "kiv/recorder/panel/window_drag_modifier.hpp"
#include "kiv/recorder/session/recorder_launch_options.hpp"
#include "kiv/recorder/session/single_instance_lock.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/application.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/system_sleep_notifier.hpp"

namespace kiv::recorder {
namespace {

constexpr const char* kLogPrefix = "[kiv-recorder] ";

// Microphones plugged in and out reach the model's device events. The synthetic microphones of
// the tests never come or go, so the sound server is not watched for them.
std::unique_ptr<capture::MicrophoneEvents> watchMicrophones(CaptureDeviceEvents& events) {
    if (std::getenv("KIV_TEST_MICROPHONE")) return nullptr;
    const auto post = [&events](CaptureDeviceEvent::Change change) {
        return [&events, change](const std::string& id) {
            events.post({change, CaptureDeviceEvent::Kind::microphone, id});
        };
    };
    auto watch = capture::MicrophoneEvents::watch(post(CaptureDeviceEvent::Change::connected),
                                                  post(CaptureDeviceEvent::Change::disconnected));
    if (!watch) {
        foundation::LineLog(kLogPrefix).write(watch.error().message);
        return nullptr;
    }
    return std::move(*watch);
}

// What the engines lean on for the life of the process.
struct Platform {
    ui::QtScheduler scheduler;
    // Before the watch that posts into it, so it outlives the watch.
    CaptureDeviceEvents deviceEvents;
    std::unique_ptr<capture::MicrophoneEvents> microphoneEvents = watchMicrophones(deviceEvents);
    std::shared_ptr<capture::CameraList> cameras{capture::CameraList::system()};
    capture::X11ShareableContentProvider screens;
    capture::X11PointerSource pointer;
    ui::SystemSleepNotifier sleep;
};

MainRecorderModel::Engines makeEngines(Platform& platform, const SilentMicWatchFactory& makeSilentMicWatch) {
    MainRecorderModel::Engines engines;
    engines.screenRecorder = std::make_unique<ScreenRecorder>(capture::makeX11CaptureStreams(),
                                                              platform.scheduler, &RecordedMicrophone::make);
    engines.cameraRecorder = std::make_unique<SessionCameraRecorder>(
        capture::makeLinuxCaptureSession(), capture::makeCameraListDirectory(platform.cameras),
        platform.scheduler);
    engines.cursorRecorder = std::make_unique<CursorRecorder>(
        RecordingMouseCollector::Platform{
            platform.scheduler, platform.pointer, platform.sleep, foundation::HostClock::shared(), {}},
        &RecordingFileAnchor::firstPicture);
    engines.cameraPreviewPanel = std::make_unique<QtCameraPreviewPanel>();
    engines.silentMicrophone = makeSilentMicWatch();
    engines.countIn = std::make_unique<CountdownOverlay>();
    engines.areaPicker = std::make_unique<AreaSelector>(platform.screens);
    engines.areaOutline = std::make_unique<AreaOutline>(platform.screens);
    engines.warning = std::make_unique<WarningAlert>();
    return engines;
}

// The signals that ask the recorder to end reach the main loop through this pipe, one byte each.
int gSignalPipe[2] = {-1, -1};

void noteSignal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    (void)!::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        default:
            return "SIGHUP";
    }
}

// SIGTERM, SIGINT and SIGHUP end the recorder on its main loop: a take that records is put away with
// its files finished and kept (the model's own ending), then the process ends. Without a model
// there is nothing to put away.
std::unique_ptr<QSocketNotifier> handleEndingSignals(RecorderWindow& window) {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&window] {
        char byte = 0;
        while (::read(gSignalPipe[0], &byte, 1) == 1) {
            if (MainRecorderModel* model = window.model())
                model->endBySignal(signalName(byte));
            else
                endRecorderProcess();
        }
    });
    struct sigaction action {};
    action.sa_handler = &noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    return notifier;
}

}  // namespace

void applyRecorderAppearance(std::optional<bool> dark) {
    if (!dark) return ui::setApplicationAppearance(std::nullopt);
    ui::setApplicationAppearance(*dark ? ui::Appearance::dark : ui::Appearance::light);
}

void endRecorderProcess() {
    std::fflush(stdout);
    ::_exit(0);
}

RecorderWindow::RecorderWindow(ModelRecipe recipe, RecorderLifecycle& lifecycle,
                               std::function<void()> terminate)
    : recipe_(std::move(recipe)), lifecycle_(lifecycle), terminate_(std::move(terminate)) {
    setWindowTitle(QString::fromLatin1(kTitle));
    // The floating panel it stays from the start. The panel draws translucent glass: the window needs
    // its alpha channel from the start, as it is chosen when the window is first shown (without it a
    // repaint does not clear what was drawn before, so translucent parts pile up over old pixels: a
    // label's old text, a button's fill); and a shown window made a tool window later is made anew.
    applyPanelWindowSettings(*this);
    resize(kWidth, kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center().x() - kWidth / 2, area.top());
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

RecorderWindow::~RecorderWindow() {
    lifecycle_.setModel(nullptr);
    // The panel observes the model: it goes first.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void RecorderWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (model_) return;
    model_ = recipe_();
    layout()->addWidget(new RecorderView(*model_, this));
    lifecycle_.setModel(model_.get());
    model_->applyAppearance();
}

void RecorderWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && lifecycle_.shouldTerminateAfterLastWindowClosed()) terminate_();
}

int runRecorder(int argc, char** argv, SilentMicWatchFactory makeSilentMicWatch) {
    foundation::startProgram({.prefix = kLogPrefix,
                              .level = foundation::LibraryLogLevel::error,
                              .libraries = {media::kFfmpegLogRoute}});
    const std::vector<std::string> arguments(argv, argv + argc);
    if (RecorderCameraSettings::handle(arguments)) return 0;

    auto lock = SingleInstanceLock::acquireForUser();
    if (!lock.ok()) {
        // Another recorder of this user runs: it is left alone, and the host hears nothing from us.
        if (!lock.error().busy) foundation::LineLog("Recorder error: ").write(lock.error().message());
        return 0;
    }

    std::error_code error;
    std::filesystem::path workingDirectory = std::filesystem::current_path(error);
    if (error) workingDirectory = "/";
    const std::filesystem::path outputRoot =
        recorderOutputRoot(arguments, defaultRecorderOutputRoot(), workingDirectory);
    const RecorderLaunchOptions options = RecorderLaunchOptions::parse(arguments);

    ui::Application application(argc, argv,
                                {.log = {kLogPrefix, foundation::LibraryLogLevel::warning},
                                 .withoutDisplay = ui::WithoutDisplay::offscreen,
                                 .quitOnLastWindowClosed = false});
    Platform platform;
    RecorderLifecycle lifecycle;
    RecorderWindow window(
        [&] {
            MainRecorderModel::Services services;
            services.scheduler = &platform.scheduler;
            services.screens = &platform.screens;
            services.cameras = platform.cameras;
            services.deviceEvents = &platform.deviceEvents;
            services.pointer = &platform.pointer;
            services.applyAppearance = &applyRecorderAppearance;
            return std::make_unique<MainRecorderModel>(
                outputRoot, options, makeEngines(platform, makeSilentMicWatch), std::move(services));
        },
        lifecycle);
    const auto endingSignals = handleEndingSignals(window);
    window.show();
    application.exec();
    endRecorderProcess();
}

}  // namespace kiv::recorder
