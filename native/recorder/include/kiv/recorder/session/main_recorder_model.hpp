#pragma once
// The recorder's one model, as the program builds it: the state of the recorder and its take, the
// user's choices, the device lists and the engines it owns for the life of the process. Confined to
// the main thread. The screen area, the devices, the count-in and the take are parts of their own
// (AreaChoice, DeviceDiscovery, CountIn, Take) that keep their own state; the model holds them and hands
// them its operations, and they reach it through its published face and a small host each.
//
// Every store into a published value runs the value's own effect at once (user-defaults writes,
// setting and state events, the error line), then announces the change: observers hear of it on a
// later turn of the main loop, where they see every value stored meanwhile. The values given at
// construction run no effect and send nothing.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/capture/cursor_recorder.hpp"
#include "kiv/recorder/session/command_reader.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/recorder/session/recorder_launch_options.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/recorder/session/recorder_views.hpp"
#include "kiv/ui/scheduler.hpp"

namespace kiv::foundation {
class Clock;
}
namespace kiv::capture {
class PointerSource;
}

namespace kiv::recorder {

class AreaChoice;
class CountIn;
class DeviceDiscovery;
class Take;
class TakeAssembly;

class MainRecorderModel : public RecorderModel {
  public:
    // The engines and views the model owns for its life.
    struct Engines {
        std::unique_ptr<ScreenRecorder> screenRecorder;
        std::unique_ptr<CameraRecorder> cameraRecorder;
        std::unique_ptr<CursorRecorder> cursorRecorder;
        std::unique_ptr<CameraPreviewPanel> cameraPreviewPanel;
        std::unique_ptr<SilentMicWatch> silentMicrophone;
        std::unique_ptr<CountInView> countIn;
        std::unique_ptr<AreaPickerView> areaPicker;
        std::unique_ptr<AreaOutlineView> areaOutline;
        std::unique_ptr<WarningView> warning;
    };

    // Where the model meets the process. Each function left empty takes the process's own.
    struct Services {
        // Runs the later turns: change deliveries and the start-up refresh. Outlives the model.
        ui::Scheduler* scheduler = nullptr;
        // The user defaults; the recorder's domain when none.
        std::optional<foundation::SettingsStore> defaults;
        // Sends one event to the host (standard output).
        std::function<void(const RecorderEvent&)> send;
        // Starts the host's command reader with the handler (standard input).
        std::function<void(CommandReader::Handler)> startCommands;
        // Draws the application in the appearance: true dark, false light, none the system's. The
        // program that shows the panels hands it over; nothing is drawn when none.
        std::function<void(std::optional<bool>)> applyAppearance;
        // The system's default microphone; none when there is none.
        std::function<MicrophoneDevicePtr()> defaultMicrophone;
        // Where the error line goes.
        int errorFd = STDERR_FILENO;
        CapturePermissions permissions;
        CaptureDeviceEvents* deviceEvents = nullptr;  // the model's own when none
        // Where a segment learns which application is ours, to leave its windows out of the
        // recording; none records the source as chosen.
        capture::ShareableContentProvider* screens = nullptr;
        // Joins and measures a finished take's files; the machine's steps over the model's cursor
        // recorder when none.
        std::shared_ptr<TakeAssembly> takeAssembly;
        // Ends the application with status 0 once standard output is flushed.
        std::function<void()> terminate;

        // Device discovery. The cameras: the machine's (CameraList::system()) when none; their
        // comings and goings reach `deviceEvents`. The microphones: capture::listMicrophones when
        // empty. Without `screens` the displays and windows are never read and no source is
        // listed.
        std::shared_ptr<capture::CameraList> cameras;
        std::function<foundation::Result<capture::MicrophoneList>()> listMicrophones;
        // The screen area's first placement: the screens come from `screens`, and the pointer
        // from here; without either no first area is offered.
        capture::PointerSource* pointer = nullptr;
        // The wall clock of the take's times and of its folder's name; the system's when empty.
        std::function<std::chrono::system_clock::time_point()> wallClock;

        // The count-in: the clock the camera probe stamps its frames on (the monotonic clock when
        // none; must outlive the model).
        const foundation::Clock* uptime = nullptr;
    };

    // Builds the model and starts it: the ready event, the command reader, the device refresh on a
    // later turn, the microphone watch and the area selector. Main thread; cannot fail.
    MainRecorderModel(std::filesystem::path outputRoot, const RecorderLaunchOptions& options, Engines engines,
                      Services services);
    ~MainRecorderModel() override;

    // Published values.

    Phase phase() const override { return phase_; }
    void setPhase(Phase phase);
    Mode mode() const override { return mode_; }
    void setMode(Mode mode) override;
    bool takeStarting() const override { return takeStarting_; }
    void setTakeStarting(bool starting);
    bool captureStarting() const override { return captureStarting_; }
    void setCaptureStarting(bool starting);
    int64_t elapsedMs() const override { return elapsedMs_; }
    void setElapsedMs(int64_t elapsed);
    const std::optional<std::string>& error() const override { return error_; }
    void setError(std::optional<std::string> error) override;
    const std::optional<std::filesystem::path>& preservedTakeDirectory() const override {
        return preservedTakeDirectory_;
    }
    void setPreservedTakeDirectory(std::optional<std::filesystem::path> directory);
    bool screenAccessMissing() const override { return screenAccessMissing_; }
    void setScreenAccessMissing(bool missing);
    std::optional<bool> darkAppearance() const override { return darkAppearance_; }
    void setDarkAppearance(std::optional<bool> dark) override;

    bool usesExternalControls() const override { return usesExternalControls_; }
    bool showsFloatingControls() const override { return showsFloatingControls_; }
    void setShowsFloatingControls(bool on) override;
    bool revealsInFinder() const override { return revealsInFinder_; }
    void setRevealsInFinder(bool on) override;
    bool transcribesAutomatically() const override { return transcribesAutomatically_; }
    void setTranscribesAutomatically(bool on) override;
    bool removesPausesAutomatically() const override { return removesPausesAutomatically_; }
    void setRemovesPausesAutomatically(bool on) override;
    bool syncsCameraToVoice() const override { return syncsCameraToVoice_; }
    void setSyncsCameraToVoice(bool on) override;
    bool revealsRecordingControls() const override { return revealsRecordingControls_; }
    void setRevealsRecordingControls(bool reveals);

    const std::vector<CaptureSource>& sources() const override { return sources_; }
    void setSources(std::vector<CaptureSource> sources);
    const std::optional<CaptureSource>& selectedSource() const override { return selectedSource_; }
    void setSelectedSource(std::optional<CaptureSource> source) override;

    const std::vector<CameraDevicePtr>& cameras() const override { return cameras_; }
    void setCameras(std::vector<CameraDevicePtr> cameras);
    const std::vector<MicrophoneDevicePtr>& microphones() const override { return microphones_; }
    void setMicrophones(std::vector<MicrophoneDevicePtr> microphones);
    const CameraDevicePtr& selectedCamera() const override { return selectedCamera_; }
    void setSelectedCamera(CameraDevicePtr camera) override;
    // What each camera can record, by unique ID.
    const std::map<std::string, CameraSupportedModes>& cameraModes() const { return cameraModes_; }
    void setCameraModes(std::map<std::string, CameraSupportedModes> modes);
    const MicrophoneDevicePtr& selectedMicrophone() const override { return selectedMicrophone_; }
    void setSelectedMicrophone(MicrophoneDevicePtr microphone) override;
    MicrophoneSignal microphoneSignal() const override { return microphoneSignal_; }
    void setMicrophoneSignal(MicrophoneSignal signal) override;

    std::optional<CaptureStartupReview> startupReview() const override { return startupReview_; }
    void setStartupReview(std::optional<CaptureStartupReview> review);
    const std::optional<CameraStartupIssue>& cameraStartupWarning() const override {
        return cameraStartupWarning_;
    }
    void setCameraStartupWarning(std::optional<CameraStartupIssue> warning);
    bool checkingStartupCamera() const override { return checkingStartupCamera_; }
    void setCheckingStartupCamera(bool checking);

    RecorderCountdown countdown() const override { return countdown_; }
    void setCountdown(RecorderCountdown countdown) override;
    int countdownValue() const override { return countdownValue_; }
    void setCountdownValue(int value);

    ScreenQuality screenQuality() const override { return screenQuality_; }
    void setScreenQuality(ScreenQuality quality) override;
    int frameRate() const override { return frameRate_; }
    void setFrameRate(int framesPerSecond) override;
    bool includeSystemAudio() const override { return includeSystemAudio_; }
    void setIncludeSystemAudio(bool on) override;
    CameraQuality cameraQuality() const override { return cameraQuality_; }
    void setCameraQuality(CameraQuality quality) override;
    int cameraFrameRate() const override { return cameraFrameRate_; }
    void setCameraFrameRate(int framesPerSecond) override;
    CameraCodec cameraCodec() const override { return cameraCodec_; }
    void setCameraCodec(CameraCodec codec) override;

    bool cameraPreviewVisible() const override { return cameraPreviewVisible_; }
    void setCameraPreviewVisible(bool visible) override;
    int cameraPreviewScale() const override { return cameraPreviewScale_; }
    void setCameraPreviewScale(int scale) override;

    const std::filesystem::path& outputRoot() const;
    bool countdownSkipped() const override;
    void setCountdownSkipped(bool skipped) override;

    // Derived values.

    bool canRecord() const override;
    bool hidesRecordingControls() const override;
    std::vector<CaptureSource> listedSources() const override;
    std::optional<std::string> cameraModeIssue() const override;
    std::optional<MicrophoneStartupIssue> microphoneStartupIssue() const override;

    // What the model owns.

    CameraPreviewPanel& cameraPreviewPanel() override { return *engines_.cameraPreviewPanel; }
    CameraRecorder& cameraRecorder() override { return *engines_.cameraRecorder; }
    ScreenRecorder& screenRecorder() override { return *engines_.screenRecorder; }
    SilentMicWatch& silentMicrophone() override { return *engines_.silentMicrophone; }
    CapturePermissions& permissions() override { return services_.permissions; }
    CaptureDeviceEvents& deviceEvents() override;
    CursorRecorder& cursorRecorder() { return *engines_.cursorRecorder; }
    CountInView& countInView();

    // Draws the application in `darkAppearance()`: dark, light, or the system's when none.
    void applyAppearance();

    // Operations.

    ui::Task<> start() override;
    ui::Task<> pause() override;
    ui::Task<> resume() override;
    ui::Task<> handle(RecorderCommand command) override;
    void cancel() override;
    // The process was asked to end (SIGTERM, SIGINT, SIGHUP; `signal` is its name): a recording or
    // paused take is put away with its files finished and kept, as a failing recording is; a take
    // being finished is finished first; a count-in is thrown away. Then the application ends. Only
    // the first request counts.
    void endBySignal(std::string signal);
    void chooseStartupMicrophone() override;
    void continueAfterStartupReview() override;
    void retryStartupCamera() override;
    void recordScreenOnlyAfterCameraWarning() override;
    ui::Task<> refresh() override;
    void refreshCameras(bool reloadFormats) override;
    void refreshMicrophones() override;
    void refreshSelectedCameraFormats() override;
    ui::Task<> prepareCameraPreview() override;
    ui::Task<> requestCamera() override;
    ui::Task<> requestMicrophone() override;
    bool supportsCameraQuality(CameraQuality quality) const override;
    bool supportsCameraMode(CameraQuality quality, int frameRate) const override;
    void reconcileCameraMode() override;
    int64_t cameraDelayMilliseconds() const override;
    void setCameraDelayMilliseconds(int64_t milliseconds) override;
    void chooseArea() override;
    void leaveArea() override;
    std::optional<CaptureSource> areaSource(const RecordingArea& area) const override;

    // Makes the take folder and starts the first segment once `after` answers true (the count-in
    // and start-up review), then waits for `whenReady` (the end of the count) before recording.
    virtual ui::Task<> beginTake(std::function<ui::Task<bool>()> after,
                                 std::function<ui::Task<>()> whenReady);
    // Counts in, holds the take for the start-up review, and begins the take.
    virtual ui::Task<> countInAndBegin();
    // Fails when the camera chosen at start-up is no longer usable.
    virtual ui::Task<foundation::Status> ensureStartupCameraIsConnected();

    void chooseScreenQuality(ScreenQuality quality);
    // Nothing when the selected camera does not offer `quality`.
    void chooseCameraQuality(CameraQuality quality);
    // The sources the mode records are chosen.
    bool sourcesChosen() const;
    // The screen area, with its picker and outline.
    AreaChoice& area() { return *area_; }
    // The device lists, the selected camera's formats and modes.
    DeviceDiscovery& devices() { return *devices_; }
    // The count-in and the start-up review.
    CountIn& countIn() { return *countIn_; }
    // The take: its folder, segments, clock and finish.
    Take& take() { return *take_; }
    // Brings the area picker and the outline in line with the model, after every change.
    virtual void syncArea();

  private:
    // Set while the model lives; callbacks that may outlive it hold it weakly.
    struct Alive {
        MainRecorderModel* model;
    };

    static ui::Task<> handleCommand(std::weak_ptr<Alive> alive, RecorderCommand command);
    static ui::Task<> runRefresh(std::weak_ptr<Alive> alive);

    // Announces a change of a published value on a later turn of the main loop, once for every
    // change stored before then.
    void changed();
    template <class T>
    void store(T& field, T value) {
        field = std::move(value);
        changed();
    }
    void sendSetting(const char* key, bool& field, bool value);
    // What the parts reach of the model besides its published face.
    class DevicesHost;
    class CountInHost;
    class TakeHost;

    Engines engines_;
    Services services_;
    foundation::SettingsStore defaults_;
    std::unique_ptr<CountInHost> countInHost_;
    std::unique_ptr<DevicesHost> devicesHost_;
    std::unique_ptr<AreaChoice> area_;
    std::unique_ptr<CountIn> countIn_;
    std::unique_ptr<DeviceDiscovery> devices_;
    std::shared_ptr<Alive> alive_;
    ui::Timer changeDelivery_;
    bool changePending_ = false;
    ui::Timer refreshStart_;
    std::optional<ChangeObserverID> areaSync_;

    // Stored values, in the order of their table.
    std::optional<bool> darkAppearance_;
    Mode mode_ = Mode::screenCamera;
    Phase phase_ = Phase::idle;
    int countdownValue_ = 0;
    std::optional<CaptureStartupReview> startupReview_;
    bool captureStarting_ = false;
    bool checkingStartupCamera_ = false;
    std::optional<CameraStartupIssue> cameraStartupWarning_;
    RecorderCountdown countdown_ = RecorderCountdown::three;
    std::vector<CaptureSource> sources_;
    std::optional<CaptureSource> selectedSource_;
    std::vector<CameraDevicePtr> cameras_;
    std::vector<MicrophoneDevicePtr> microphones_;
    CameraDevicePtr selectedCamera_;
    std::map<std::string, CameraSupportedModes> cameraModes_;
    MicrophoneDevicePtr selectedMicrophone_;
    MicrophoneSignal microphoneSignal_ = MicrophoneSignal::checking();
    bool includeSystemAudio_ = true;
    int frameRate_ = 30;
    CameraCodec cameraCodec_ = CameraCodec::h264;
    CameraQuality cameraQuality_ = CameraQuality::hd1080;
    int cameraFrameRate_ = 30;
    bool cameraPreviewVisible_ = false;
    int cameraPreviewScale_ = 1;
    int64_t elapsedMs_ = 0;
    bool screenAccessMissing_ = false;
    std::optional<std::filesystem::path> preservedTakeDirectory_;
    std::optional<std::string> error_;
    bool usesExternalControls_ = false;
    bool revealsRecordingControls_ = false;
    bool showsFloatingControls_ = false;
    bool revealsInFinder_ = false;
    bool transcribesAutomatically_ = true;
    bool removesPausesAutomatically_ = false;
    bool syncsCameraToVoice_ = true;
    ScreenQuality screenQuality_ = ScreenQuality::uhd4K;
    bool takeStarting_ = false;
    std::unique_ptr<TakeHost> takeHost_;
    // Last, so that the take goes first: its tasks stop before the engines they use go.
    std::unique_ptr<Take> take_;
};

}  // namespace kiv::recorder
