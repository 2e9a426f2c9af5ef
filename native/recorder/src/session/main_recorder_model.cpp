/*
 * Holds the recorder's state and joins the parts that work on it: device discovery, the area
 * choice, the count-in and the take. Callers talk to the model, which passes much of the work on;
 * discovery, count-in and take write back through small host classes that call the model's
 * setters. Changes are gathered by changed() into one publication on the scheduler. Events leave
 * through services_.send and commands arrive through handleCommand(). The order in the constructor
 * matters, since the parts take references to services and hosts that must exist by then.
 */
#include "kiv/recorder/session/main_recorder_model.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/session/area_choice.hpp"
#include "kiv/recorder/session/count_in.hpp"
#include "kiv/recorder/session/device_discovery.hpp"
#include "kiv/recorder/session/event_writer.hpp"
#include "kiv/recorder/session/listed_microphone.hpp"
#include "kiv/recorder/session/recorder_defaults.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/recorder/session/recorder_launch_options.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/ui/main_loop.hpp"
#include "kiv/ui/main_thread.hpp"

namespace kiv::recorder {
namespace {

// No device gives no id, so going from none to a camera counts as a change of id, while none to
// none does not. The setters of the selected camera and microphone compare devices this way.
std::optional<std::string> uniqueIDOf(const std::shared_ptr<capture::CameraDevice>& camera) {
    if (!camera) return std::nullopt;
    return camera->uniqueID();
}

std::optional<std::string> uniqueIDOf(const std::shared_ptr<capture::CaptureDevice>& microphone) {
    if (!microphone) return std::nullopt;
    return microphone->uniqueID();
}

// Fills in the services left empty here and keeps those that were given, so a caller can replace
// just the ones it needs. The scheduler gets no default: the constructor dereferences it, so the
// caller must set it.
MainRecorderModel::Services withDefaults(MainRecorderModel::Services services) {
    if (!services.send) {
        // The writer sits behind a shared pointer, so copies of this function, such as the one
        // handed to the take, write through the same writer.
        services.send = [writer = std::make_shared<EventWriter>()](const RecorderEvent& event) {
            writer->send(event);
        };
    }
    if (!services.startCommands) {
        services.startCommands = [](CommandReader::Handler handler) {
            CommandReader::start(std::move(handler));
        };
    }
    // The appearance is the panels' affair: the program that shows them hands over the drawing.
    if (!services.applyAppearance) services.applyAppearance = [](std::optional<bool>) {};
    if (!services.defaultMicrophone) services.defaultMicrophone = &defaultMicrophoneDevice;
    if (!services.terminate) {
        // Standard output is flushed first, so that buffered text is out before the main loop is
        // told to quit with code 0.
        services.terminate = [] {
            std::fflush(stdout);
            ui::quitMainLoop(0);
        };
    }
    return services;
}

}  // namespace

// What device discovery may read and change in the model. checkStartupCameraAgain() and
// acceptedMicrophoneWarning() go past the model's own state to countIn_, so countIn_ must exist
// before discovery uses this host. The constructor meets that by making devices_ in its body,
// after the member initialisers have run.
class MainRecorderModel::DevicesHost final : public DeviceDiscovery::Host {
  public:
    explicit DevicesHost(MainRecorderModel& model) : model_(model) {}

    void setSources(std::vector<CaptureSource> sources) override { model_.setSources(std::move(sources)); }
    void setScreenAccessMissing(bool missing) override { model_.setScreenAccessMissing(missing); }
    void setCameras(std::vector<CameraDevicePtr> cameras) override { model_.setCameras(std::move(cameras)); }
    void setMicrophones(std::vector<MicrophoneDevicePtr> microphones) override {
        model_.setMicrophones(std::move(microphones));
    }
    const DeviceDiscovery::CameraModes& cameraModes() const override { return model_.cameraModes(); }
    void setCameraModes(DeviceDiscovery::CameraModes modes) override {
        model_.setCameraModes(std::move(modes));
    }
    void changed() override { model_.changed(); }
    void checkStartupCameraAgain() override { model_.countIn_->startupCameraNeedsCheck() = true; }
    bool acceptedMicrophoneWarning() const override { return model_.countIn_->acceptedMicrophoneWarning(); }

  private:
    MainRecorderModel& model_;
};

// The count-in's way back into the model. Through beginTake() it reaches the take, which the model
// passes the call to. It is made before countIn_, which receives a reference to it, so its
// constructor can do no more than remember the model.
class MainRecorderModel::CountInHost final : public CountIn::Host {
  public:
    explicit CountInHost(MainRecorderModel& model) : model_(model) {}

    void setCountdownValue(int value) override { model_.setCountdownValue(value); }
    void setStartupReview(std::optional<CaptureStartupReview> review) override {
        model_.setStartupReview(review);
    }
    void setCaptureStarting(bool starting) override { model_.setCaptureStarting(starting); }
    void setCameraStartupWarning(std::optional<CameraStartupIssue> warning) override {
        model_.setCameraStartupWarning(std::move(warning));
    }
    void setCheckingStartupCamera(bool checking) override { model_.setCheckingStartupCamera(checking); }
    ui::Task<> beginTake(std::function<ui::Task<bool>()> after,
                         std::function<ui::Task<>()> whenReady) override {
        return model_.beginTake(std::move(after), std::move(whenReady));
    }

  private:
    MainRecorderModel& model_;
};

// The take's way back into the model, and the other half of the loop with CountInHost: the take
// asks for a count-in through countInAndBegin(), and the count-in asks for the take to begin
// through beginTake(). The startup camera check goes to the count-in as well.
class MainRecorderModel::TakeHost final : public Take::Host {
  public:
    explicit TakeHost(MainRecorderModel& model) : model_(model) {}

    void setPhase(Phase phase) override { model_.setPhase(phase); }
    void setTakeStarting(bool starting) override { model_.setTakeStarting(starting); }
    void setElapsedMs(int64_t elapsed) override { model_.setElapsedMs(elapsed); }
    void setPreservedTakeDirectory(std::optional<std::filesystem::path> directory) override {
        model_.setPreservedTakeDirectory(std::move(directory));
    }
    void setCountdownValue(int value) override { model_.setCountdownValue(value); }
    void closeCountIn() override { model_.countInView().close(); }
    ui::Task<> countInAndBegin() override { return model_.countInAndBegin(); }
    ui::Task<foundation::Status> ensureStartupCameraIsConnected() override {
        return model_.ensureStartupCameraIsConnected();
    }
    bool sourcesChosen() const override { return model_.sourcesChosen(); }

  private:
    MainRecorderModel& model_;
};

// Members are initialised in the order the class declares them, not the order written here:
// services_ must precede what reads it, and each host the part that refers to it. The scheduler,
// screen recorder, cursor recorder and silent microphone watch are dereferenced, so they must not
// be null; the camera recorder is passed as a plain pointer. The area picker, area outline,
// count-in and warning are handed over to their parts, so later code must not use them through
// engines_.
MainRecorderModel::MainRecorderModel(std::filesystem::path outputRoot, const RecorderLaunchOptions& options,
                                     Engines engines, Services services)
    : engines_(std::move(engines)),
      services_(withDefaults(std::move(services))),
      defaults_(services_.defaults ? *services_.defaults : recorderDefaults()),
      countInHost_(std::make_unique<CountInHost>(*this)),
      devicesHost_(std::make_unique<DevicesHost>(*this)),
      area_(std::make_unique<AreaChoice>(*this, defaults_, services_.screens, services_.pointer,
                                         std::move(engines_.areaPicker), std::move(engines_.areaOutline))),
      countIn_(std::make_unique<CountIn>(*this, *countInHost_, *services_.scheduler, services_.uptime,
                                         std::move(engines_.countIn))),
      alive_(std::make_shared<Alive>(Alive{this})),
      darkAppearance_(options.darkAppearance),
      countdown_(readRecorderCountdown(defaults_)),
      selectedMicrophone_(services_.defaultMicrophone()),
      usesExternalControls_(options.usesExternalControls),
      showsFloatingControls_(options.showsFloatingControls),
      revealsInFinder_(options.revealsInFinder),
      transcribesAutomatically_(options.transcribesAutomatically),
      removesPausesAutomatically_(options.removesPausesAutomatically),
      syncsCameraToVoice_(options.syncsCameraToVoice),
      takeHost_(std::make_unique<TakeHost>(*this)),
      take_(std::make_unique<Take>(*this, *takeHost_, *services_.scheduler, defaults_, std::move(outputRoot),
                                   Take::Services{services_.send, services_.terminate, services_.wallClock,
                                                  services_.screens, std::move(services_.takeAssembly)},
                                   *engines_.cursorRecorder, std::move(engines_.warning))) {
    devices_ = std::make_unique<DeviceDiscovery>(
        *this, *devicesHost_, defaults_,
        DeviceDiscovery::Sources{services_.cameras, services_.listMicrophones, services_.defaultMicrophone,
                                 services_.screens, services_.deviceEvents});

    // engines_ goes on owning these three; the take is given them by reference or pointer, so they
    // must not be replaced while it uses them.
    take_->connectEngines(*engines_.screenRecorder, engines_.cameraRecorder.get(),
                          *engines_.silentMicrophone);
    // Sent before the command reader starts, so that no answer to a command can come ahead of it.
    services_.send(RecorderEvent::ready());
    services_.startCommands(
        [alive = std::weak_ptr(alive_)](RecorderCommand command) { return handleCommand(alive, command); });
    // The refresh begins once construction has returned, so "ready" is the host's first line.
    refreshStart_ = services_.scheduler->oneShot(0, [alive = std::weak_ptr(alive_)] { runRefresh(alive); });
    engines_.silentMicrophone->watch(*this);
    area_->connectPicker();
    areaSync_ = observeChanges([this] { syncArea(); });
}

// Clears the pointer that the command handler and the first refresh go through. They hold alive_
// weakly, so a call that starts after this finds no model and returns without touching it.
MainRecorderModel::~MainRecorderModel() {
    alive_->model = nullptr;
}

// Takes the weak pointer by value, so the coroutine has its own copy in its frame and does not
// depend on the lambda that called it. Locking it keeps the Alive record in existence, not the
// model, which is why the model pointer is tested too.
ui::Task<> MainRecorderModel::handleCommand(std::weak_ptr<Alive> alive, RecorderCommand command) {
    const auto held = alive.lock();
    if (!held || !held->model) co_return;
    co_await held->model->handle(command);
}

// Guarded like handleCommand(), because the scheduler runs it some time after the constructor
// asked for it.
ui::Task<> MainRecorderModel::runRefresh(std::weak_ptr<Alive> alive) {
    const auto held = alive.lock();
    if (!held || !held->model) co_return;
    co_await held->model->refresh();
}

// Gathers changes: of three calls before the scheduler runs, the first schedules the delivery and
// the other two return at once, so one publication covers them all. The flag is cleared before
// publishing, so a change made during publishChange() schedules another delivery instead of being
// swallowed.
void MainRecorderModel::changed() {
    if (changePending_) return;
    changePending_ = true;
    changeDelivery_ = services_.scheduler->oneShot(0, [this] {
        changePending_ = false;
        publishChange();
    });
}

// Only a move into idle from another phase is reported here; setting idle again sends nothing. The
// old phase is read before the store because the store overwrites it. The same move also withdraws
// a request to reveal the recording controls, so it does not carry over to the next take.
void MainRecorderModel::setPhase(Phase phase) {
    const Phase old = phase_;
    store(phase_, phase);
    if (phase == Phase::idle && old != Phase::idle) {
        store(revealsRecordingControls_, false);
        // After a cancel the host hears nothing more: it learns of the cancel from the exit.
        if (!take_->cancelled()) services_.send(RecorderEvent::state("idle", 0));
    }
}

void MainRecorderModel::setMode(Mode mode) {
    store(mode_, mode);
}

void MainRecorderModel::setTakeStarting(bool starting) {
    store(takeStarting_, starting);
}

void MainRecorderModel::setCaptureStarting(bool starting) {
    store(captureStarting_, starting);
}

void MainRecorderModel::setElapsedMs(int64_t elapsed) {
    store(elapsedMs_, elapsed);
}

// Clearing the error also forgets the preserved take folder, so a folder that should be shown must
// be set after any clearing call. A call with a text writes it to the error output every time,
// even when the text is the same as before.
void MainRecorderModel::setError(std::optional<std::string> error) {
    store(error_, std::move(error));
    if (!error_) {
        store(preservedTakeDirectory_, std::optional<std::filesystem::path>());
    } else {
        // One write for the whole line, so that no other writer's line lands inside it.
        foundation::LineLog("Recorder error: ", services_.errorFd).write(*error_);
    }
}

void MainRecorderModel::setPreservedTakeDirectory(std::optional<std::filesystem::path> directory) {
    store(preservedTakeDirectory_, std::move(directory));
}

void MainRecorderModel::setScreenAccessMissing(bool missing) {
    store(screenAccessMissing_, missing);
}

// The drawing is told only when the value differs from the old one. The value from the launch
// options is therefore not applied by this setter but by a direct call to applyAppearance().
void MainRecorderModel::setDarkAppearance(std::optional<bool> dark) {
    const std::optional<bool> old = darkAppearance_;
    store(darkAppearance_, dark);
    if (old != dark) applyAppearance();
}

// Works on the field itself through the reference, so the old value is copied before the store.
// The host is told only of a real change: turning on a setting that is already on sends nothing,
// which keeps a value the host set itself from bouncing back once it is in place.
void MainRecorderModel::sendSetting(const char* key, bool& field, bool value) {
    const bool old = field;
    store(field, value);
    if (old != value) services_.send(RecorderEvent::setting(key, value));
}

void MainRecorderModel::setShowsFloatingControls(bool on) {
    sendSetting("floatingControls", showsFloatingControls_, on);
}

void MainRecorderModel::setRevealsInFinder(bool on) {
    sendSetting("revealInFinder", revealsInFinder_, on);
}

void MainRecorderModel::setTranscribesAutomatically(bool on) {
    sendSetting("autoTranscribe", transcribesAutomatically_, on);
}

void MainRecorderModel::setRemovesPausesAutomatically(bool on) {
    sendSetting("autoRemovePauses", removesPausesAutomatically_, on);
}

void MainRecorderModel::setSyncsCameraToVoice(bool on) {
    sendSetting("cameraSync", syncsCameraToVoice_, on);
}

void MainRecorderModel::setRevealsRecordingControls(bool reveals) {
    store(revealsRecordingControls_, reveals);
}

void MainRecorderModel::setSources(std::vector<CaptureSource> sources) {
    store(sources_, std::move(sources));
}

// The new source is in place before area_ is told, so area_ can read it from the model, and the
// old one is passed along because the model no longer has it. Unlike the camera setter, this does
// not compare the two: choosing the same source again still reports a change.
void MainRecorderModel::setSelectedSource(std::optional<CaptureSource> source) {
    std::optional<CaptureSource> old = std::exchange(selectedSource_, std::move(source));
    changed();
    area_->sourceSelected(std::move(old));
}

void MainRecorderModel::setCameras(std::vector<CameraDevicePtr> cameras) {
    store(cameras_, std::move(cameras));
}

void MainRecorderModel::setMicrophones(std::vector<MicrophoneDevicePtr> microphones) {
    store(microphones_, std::move(microphones));
}

void MainRecorderModel::setCameraModes(std::map<std::string, CameraSupportedModes> modes) {
    store(cameraModes_, std::move(modes));
}

// Replaces the camera first, so that the calls into devices_ below find the new one in the model.
// Every path ends in reconcileCameraMode(), even when the same camera is chosen again.
void MainRecorderModel::setSelectedCamera(CameraDevicePtr camera) {
    const CameraDevicePtr old = std::exchange(selectedCamera_, std::move(camera));
    changed();
    // Compared by id, not by pointer: a new object for the same camera keeps the warning and its
    // acceptance, while another camera, or none, clears both.
    if (uniqueIDOf(old) != uniqueIDOf(selectedCamera_)) {
        store(cameraStartupWarning_, std::optional<CameraStartupIssue>());
        countIn_->acceptedCameraWarning().reset();
    }
    const bool authorized = services_.permissions.camera() == CaptureAccess::authorized;
    // The same device again: its formats are already watched, or cannot be read.
    if (old == selectedCamera_ && (!authorized || devices_->observesCameraFormats())) {
        reconcileCameraMode();
        return;
    }
    // Reached for a different device object, even one with the same id, and for the same object
    // when access has been granted but its formats are not yet watched. Watching is set up before
    // the mode is reconciled.
    devices_->observeSelectedCameraFormats();
    reconcileCameraMode();
}

// What was learned about one microphone says nothing about another, so a new id puts the signal
// back to checking and withdraws the accepted warning. A new object with the same id keeps both.
void MainRecorderModel::setSelectedMicrophone(MicrophoneDevicePtr microphone) {
    const MicrophoneDevicePtr old = std::exchange(selectedMicrophone_, std::move(microphone));
    changed();
    if (uniqueIDOf(old) != uniqueIDOf(selectedMicrophone_)) {
        store(microphoneSignal_, MicrophoneSignal::checking());
        countIn_->acceptedMicrophoneWarning() = false;
    }
}

void MainRecorderModel::setMicrophoneSignal(MicrophoneSignal signal) {
    store(microphoneSignal_, signal);
}

void MainRecorderModel::setStartupReview(std::optional<CaptureStartupReview> review) {
    store(startupReview_, review);
}

void MainRecorderModel::setCameraStartupWarning(std::optional<CameraStartupIssue> warning) {
    store(cameraStartupWarning_, std::move(warning));
}

void MainRecorderModel::setCheckingStartupCamera(bool checking) {
    store(checkingStartupCamera_, checking);
}

// The choice is also written to the defaults, where the constructor reads it at the next start.
// The result of the write is dropped on purpose: if saving fails, the chosen countdown still holds
// in this model.
void MainRecorderModel::setCountdown(RecorderCountdown countdown) {
    store(countdown_, countdown);
    (void)defaults_.set(kCountdownSecondsKey, foundation::SettingValue{countdownSeconds(countdown)});
}

void MainRecorderModel::setCountdownValue(int value) {
    store(countdownValue_, value);
}

// Unlike setCountdown(), this setter and the capture and preview setters after it do not write to
// defaults_ themselves.
void MainRecorderModel::setScreenQuality(ScreenQuality quality) {
    store(screenQuality_, quality);
}

void MainRecorderModel::setFrameRate(int framesPerSecond) {
    store(frameRate_, framesPerSecond);
}

void MainRecorderModel::setIncludeSystemAudio(bool on) {
    store(includeSystemAudio_, on);
}

void MainRecorderModel::setCameraQuality(CameraQuality quality) {
    store(cameraQuality_, quality);
}

void MainRecorderModel::setCameraFrameRate(int framesPerSecond) {
    store(cameraFrameRate_, framesPerSecond);
}

void MainRecorderModel::setCameraCodec(CameraCodec codec) {
    store(cameraCodec_, codec);
}

void MainRecorderModel::setCameraPreviewVisible(bool visible) {
    store(cameraPreviewVisible_, visible);
}

void MainRecorderModel::setCameraPreviewScale(int scale) {
    store(cameraPreviewScale_, scale);
}

// takeStarting_ is tested as well as the phase because a take can be starting while the phase is
// still idle; without it a second start could be offered in that time.
bool MainRecorderModel::canRecord() const {
    return phase_ == Phase::idle && !takeStarting_ && sourcesChosen();
}

// All four conditions must hold. With external controls and floating controls off, the controls
// are hidden, but revealing them or being in setup brings them back; without external controls
// they are never hidden by this.
bool MainRecorderModel::hidesRecordingControls() const {
    return usesExternalControls_ && !showsFloatingControls_ && !revealsRecordingControls_ && !showsSetup();
}

// Device work from here to the camera delay belongs to devices_, which puts its results into the
// model through DevicesHost. The task is passed on as it is, so the caller has to await it.
ui::Task<> MainRecorderModel::refresh() {
    return devices_->refresh();
}

void MainRecorderModel::refreshCameras(bool reloadFormats) {
    devices_->refreshCameras(reloadFormats);
}

void MainRecorderModel::refreshMicrophones() {
    devices_->refreshMicrophones();
}

void MainRecorderModel::refreshSelectedCameraFormats() {
    devices_->refreshSelectedCameraFormats();
}

void MainRecorderModel::reconcileCameraMode() {
    devices_->reconcileCameraMode();
}

bool MainRecorderModel::supportsCameraQuality(CameraQuality quality) const {
    return devices_->supportsCameraQuality(quality);
}

bool MainRecorderModel::supportsCameraMode(CameraQuality quality, int frameRate) const {
    return devices_->supportsCameraMode(quality, frameRate);
}

std::optional<std::string> MainRecorderModel::cameraModeIssue() const {
    return devices_->cameraModeIssue();
}

std::optional<MicrophoneStartupIssue> MainRecorderModel::microphoneStartupIssue() const {
    return devices_->microphoneStartupIssue();
}

ui::Task<> MainRecorderModel::prepareCameraPreview() {
    return devices_->prepareCameraPreview();
}

ui::Task<> MainRecorderModel::requestCamera() {
    return devices_->requestCamera();
}

ui::Task<> MainRecorderModel::requestMicrophone() {
    return devices_->requestMicrophone();
}

int64_t MainRecorderModel::cameraDelayMilliseconds() const {
    return devices_->cameraDelayMilliseconds();
}

void MainRecorderModel::setCameraDelayMilliseconds(int64_t milliseconds) {
    devices_->setCameraDelayMilliseconds(milliseconds);
}

bool MainRecorderModel::countdownSkipped() const {
    return countIn_->skipped();
}

void MainRecorderModel::setCountdownSkipped(bool skipped) {
    countIn_->setSkipped(skipped);
}

CountInView& MainRecorderModel::countInView() {
    return countIn_->view();
}

CaptureDeviceEvents& MainRecorderModel::deviceEvents() {
    return devices_->events();
}

// Public callers and the take, through TakeHost, arrive at the same count-in here. The count-in
// can then call beginTake() through its own host.
ui::Task<> MainRecorderModel::countInAndBegin() {
    return countIn_->countInAndBegin();
}

ui::Task<foundation::Status> MainRecorderModel::ensureStartupCameraIsConnected() {
    return countIn_->ensureStartupCameraIsConnected();
}

void MainRecorderModel::chooseStartupMicrophone() {
    countIn_->chooseStartupMicrophone();
}

void MainRecorderModel::continueAfterStartupReview() {
    countIn_->continueAfterStartupReview();
}

void MainRecorderModel::retryStartupCamera() {
    countIn_->retryStartupCamera();
}

void MainRecorderModel::recordScreenOnlyAfterCameraWarning() {
    countIn_->recordScreenOnlyAfterCameraWarning();
}

// Also runs as the change observer set up at the end of the constructor, so a change it makes to
// the model can lead to another run. It must settle once the area matches the state.
void MainRecorderModel::syncArea() {
    area_->sync();
}

void MainRecorderModel::chooseArea() {
    area_->choose();
}

void MainRecorderModel::leaveArea() {
    area_->leave();
}

std::optional<CaptureSource> MainRecorderModel::areaSource(const RecordingArea& area) const {
    return area_->sourceFor(area);
}

std::vector<CaptureSource> MainRecorderModel::listedSources() const {
    return area_->listedSources();
}

const std::filesystem::path& MainRecorderModel::outputRoot() const {
    return take_->outputRoot();
}

// A take is asked for here, not with beginTake(), which is the entry the count-in uses when it
// hands over to the take.
ui::Task<> MainRecorderModel::start() {
    return take_->start();
}

ui::Task<> MainRecorderModel::beginTake(std::function<ui::Task<bool>()> after,
                                        std::function<ui::Task<>()> whenReady) {
    return take_->beginTake(std::move(after), std::move(whenReady));
}

ui::Task<> MainRecorderModel::pause() {
    return take_->pause();
}

ui::Task<> MainRecorderModel::resume() {
    return take_->resume();
}

// setPhase() asks the take whether it was cancelled before it reports idle, so the take must know
// of the cancel by the time it sets that phase.
void MainRecorderModel::cancel() {
    take_->cancel();
}

// Takes the signal's name, such as "SIGTERM". The recorder window's notifier calls it from the
// main loop, not from inside the signal handler, so ordinary code may run here.
void MainRecorderModel::endBySignal(std::string signal) {
    take_->endBySignal(std::move(signal));
}

void MainRecorderModel::chooseScreenQuality(ScreenQuality quality) {
    setScreenQuality(quality);
}

// A quality the camera does not support is ignored and the earlier one stays. Otherwise it is
// stored before reconciling, so that the mode is checked against the new quality.
// setCameraQuality() alone does neither check.
void MainRecorderModel::chooseCameraQuality(CameraQuality quality) {
    if (!supportsCameraQuality(quality)) return;
    setCameraQuality(quality);
    reconcileCameraMode();
}

// Called by the window once it has made the model and its view, and by setDarkAppearance() on a
// change. No value means that neither dark nor light was asked for.
void MainRecorderModel::applyAppearance() {
    services_.applyAppearance(darkAppearance_);
}

}  // namespace kiv::recorder
