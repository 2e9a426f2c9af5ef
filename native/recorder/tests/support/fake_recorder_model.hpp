/*
 * Answers a recorder model's whole interface from one plain struct, with no logic linking its
 * fields, so observers can be put into situations a working model would reach only by recording.
 * Data takes two separate paths: a value setter changes the struct and then announces it, while an
 * operation only leaves its name in a list and moves no state. The doubles of the engines are
 * members handed out by reference, so a test inspects the same objects the code under test drives.
 * Alerts are held apart from the model, each with its callback, until a test answers the latest
 * one.
 */
#pragma once
// A recorder model for the tests of what observes it: every published and derived value is a field
// a test sets (then announces with `publish`), and every operation called is written down by name.
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_doubles.hpp"
#include "engine_doubles.hpp"
#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/ui/alert.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {

// Shows a plain window in place of the camera's pictures and notes every show.
class FakeCameraPreviewPanel : public CameraPreviewPanel {
  public:
    // Null until the first show(). The widget stays owned by this panel, so a caller must neither
    // delete it nor keep the pointer beyond the panel's life.
    QWidget* panel() const { return panel_.get(); }
    void hide() override {
        // Hiding before any show does nothing. The window is hidden rather than destroyed, so the
        // next show() brings back the same widget and pointers to it stay valid.
        if (panel_) panel_->hide();
    }
    void show(capture::CaptureSession& session, int scale) override {
        // Noted on every call, even when the window is already up, so a repeated show can be
        // counted although nothing changes on screen.
        shownScales.push_back(scale);
        // Only the address is kept, which is enough to tell which session was shown; following it
        // later requires the session to be still alive.
        shownSessions.push_back(&session);
        // The widget is made on the first show and not with the panel, because Qt needs an
        // application object before any QWidget exists. A test that never shows the preview can
        // therefore build the model without one.
        if (!panel_) {
            panel_ = std::make_unique<QWidget>();
            panel_->setWindowTitle(QStringLiteral("Camera Preview"));
            // The scale of the first show fixes the size: 190 by 190 at scale 1, 380 by 380 at
            // scale 2. A later show at another scale keeps that size and is visible only in
            // shownScales.
            panel_->resize(190 * scale, 190 * scale);
        }
        if (!panel_->isVisible()) panel_->show();
    }

    std::vector<int> shownScales;
    std::vector<capture::CaptureSession*> shownSessions;

  private:
    // The widget is created without a Qt parent, so this pointer is its sole owner and the window
    // goes away with the panel.
    std::unique_ptr<QWidget> panel_;
};

class FakeRecorderModel : public RecorderModel {
  public:
    // The published values, then the derived ones, at the model's first values.
    struct State {
        Phase phase = Phase::idle;
        Mode mode = Mode::screenCamera;
        bool takeStarting = false;
        bool captureStarting = false;
        // No clock advances this; it keeps its value until a test publishes another.
        int64_t elapsedMs = 0;
        std::optional<std::string> error;
        // Cleared together with the error when setError() is given none.
        std::optional<std::filesystem::path> preservedTakeDirectory;
        bool screenAccessMissing = false;
        std::optional<bool> darkAppearance;
        bool usesExternalControls = false;
        bool showsFloatingControls = false;
        bool revealsInFinder = false;
        bool transcribesAutomatically = false;
        bool removesPausesAutomatically = false;
        bool syncsCameraToVoice = true;
        bool revealsRecordingControls = false;
        std::vector<CaptureSource> sources;
        std::optional<CaptureSource> selectedSource;
        std::vector<CameraDevicePtr> cameras;
        std::vector<MicrophoneDevicePtr> microphones;
        CameraDevicePtr selectedCamera;
        MicrophoneDevicePtr selectedMicrophone;
        MicrophoneSignal microphoneSignal = MicrophoneSignal::checking();
        std::optional<CaptureStartupReview> startupReview;
        std::optional<CameraStartupIssue> cameraStartupWarning;
        bool checkingStartupCamera = false;
        RecorderCountdown countdown = RecorderCountdown::three;
        int countdownValue = 0;
        bool countdownSkipped = false;
        ScreenQuality screenQuality = ScreenQuality::fullHD;
        int frameRate = 30;
        bool includeSystemAudio = true;
        CameraQuality cameraQuality = CameraQuality::hd1080;
        int cameraFrameRate = 30;
        CameraCodec cameraCodec = CameraCodec::h264;
        bool cameraPreviewVisible = true;
        int cameraPreviewScale = 1;

        // A plain field even though a model would derive it: changing the phase or takeStarting
        // leaves it true until a test sets it too.
        bool canRecord = true;
        bool hidesRecordingControls = false;
        // Not computed from sources. A test that fills one list and needs the other must set both.
        std::vector<CaptureSource> listedSources;
        std::optional<std::string> cameraModeIssue;
        std::optional<MicrophoneStartupIssue> microphoneStartupIssue;
        // The one answer to both supportsCameraQuality() and supportsCameraMode(), whatever
        // quality or rate is asked about.
        bool supportsCameraModes = true;
        int64_t cameraDelayMilliseconds = 0;
    };

    // Writing here directly changes what the getters return but tells no observer, which suits
    // setup; publish() is for changes that observers must notice.
    State state;
    // The operations called, in order, as "start", "refreshCameras(reloadFormats: false)", ...
    std::vector<std::string> calls;
    // How often the microphone signal was written.
    int microphoneSignalWrites = 0;

    FakeCameraPreviewPanel previewPanel;
    FakeCameraRecorder camera;
    // A real screen engine that records nothing: no stream maker, so it never starts a segment.
    ui::VirtualScheduler screenScheduler;
    // Takes the scheduler declared just above, and that order matters: members are built in
    // declaration order and destroyed in reverse, so the scheduler exists for the recorder's whole
    // life.
    ScreenRecorder screen{nullptr, screenScheduler};
    doubles::FakeSilentMicWatch watch;
    CapturePermissions access;
    CaptureDeviceEvents devices;

    // Changes the state and announces it once, as one change of the model.
    void publish(const std::function<void(State&)>& change) {
        // The change comes before the announcement so that an observer reading the model in
        // response sees the new values. Several fields changed in one function give one
        // announcement. Old and new values are not compared: setFrameRate(30) on a fresh model,
        // already at 30, still announces.
        change(state);
        publishChange();
    }
    // How often `call` was made.
    long count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

    Phase phase() const override { return state.phase; }
    Mode mode() const override { return state.mode; }
    void setMode(Mode mode) override {
        publish([&](State& s) { s.mode = mode; });
    }
    bool takeStarting() const override { return state.takeStarting; }
    bool captureStarting() const override { return state.captureStarting; }
    int64_t elapsedMs() const override { return state.elapsedMs; }
    // Refers to the live state, so a later publish shows through it; copy the value to compare
    // before and after.
    const std::optional<std::string>& error() const override { return state.error; }
    void setError(std::optional<std::string> error) override {
        publish([&](State& s) {
            // Clearing the error drops the preserved folder in the same announcement, so no
            // observer is told of one without the other. Replacing the error with a new text
            // leaves the folder as it was.
            if (!error) s.preservedTakeDirectory.reset();
            s.error = std::move(error);
        });
    }
    const std::optional<std::filesystem::path>& preservedTakeDirectory() const override {
        return state.preservedTakeDirectory;
    }
    bool screenAccessMissing() const override { return state.screenAccessMissing; }
    std::optional<bool> darkAppearance() const override { return state.darkAppearance; }
    void setDarkAppearance(std::optional<bool> dark) override {
        publish([&](State& s) { s.darkAppearance = dark; });
    }
    bool usesExternalControls() const override { return state.usesExternalControls; }
    bool showsFloatingControls() const override { return state.showsFloatingControls; }
    void setShowsFloatingControls(bool on) override {
        publish([&](State& s) { s.showsFloatingControls = on; });
    }
    bool revealsInFinder() const override { return state.revealsInFinder; }
    void setRevealsInFinder(bool on) override {
        publish([&](State& s) { s.revealsInFinder = on; });
    }
    bool transcribesAutomatically() const override { return state.transcribesAutomatically; }
    void setTranscribesAutomatically(bool on) override {
        publish([&](State& s) { s.transcribesAutomatically = on; });
    }
    bool removesPausesAutomatically() const override { return state.removesPausesAutomatically; }
    void setRemovesPausesAutomatically(bool on) override {
        publish([&](State& s) { s.removesPausesAutomatically = on; });
    }
    bool syncsCameraToVoice() const override { return state.syncsCameraToVoice; }
    void setSyncsCameraToVoice(bool on) override {
        publish([&](State& s) { s.syncsCameraToVoice = on; });
    }
    bool revealsRecordingControls() const override { return state.revealsRecordingControls; }
    // The list is the state's own, not a copy: a publish that changes it can invalidate iterators
    // and element references a caller still holds.
    const std::vector<CaptureSource>& sources() const override { return state.sources; }
    const std::optional<CaptureSource>& selectedSource() const override { return state.selectedSource; }
    void setSelectedSource(std::optional<CaptureSource> source) override {
        // Stored as given, without looking it up in sources, so a test may select a source that is
        // not listed, or none.
        publish([&](State& s) { s.selectedSource = std::move(source); });
    }
    const std::vector<CameraDevicePtr>& cameras() const override { return state.cameras; }
    const std::vector<MicrophoneDevicePtr>& microphones() const override { return state.microphones; }
    const CameraDevicePtr& selectedCamera() const override { return state.selectedCamera; }
    void setSelectedCamera(CameraDevicePtr camera) override {
        publish([&](State& s) { s.selectedCamera = std::move(camera); });
    }
    const MicrophoneDevicePtr& selectedMicrophone() const override { return state.selectedMicrophone; }
    void setSelectedMicrophone(MicrophoneDevicePtr microphone) override {
        publish([&](State& s) { s.selectedMicrophone = std::move(microphone); });
    }
    MicrophoneSignal microphoneSignal() const override { return state.microphoneSignal; }
    void setMicrophoneSignal(MicrophoneSignal signal) override {
        // Raised before the announcement, so an observer woken by this write already reads the new
        // count. Writing an equal signal counts too, but a signal set through publish() does not.
        ++microphoneSignalWrites;
        publish([&](State& s) { s.microphoneSignal = signal; });
    }
    std::optional<CaptureStartupReview> startupReview() const override { return state.startupReview; }
    const std::optional<CameraStartupIssue>& cameraStartupWarning() const override {
        return state.cameraStartupWarning;
    }
    bool checkingStartupCamera() const override { return state.checkingStartupCamera; }
    RecorderCountdown countdown() const override { return state.countdown; }
    void setCountdown(RecorderCountdown countdown) override {
        publish([&](State& s) { s.countdown = countdown; });
    }
    int countdownValue() const override { return state.countdownValue; }
    bool countdownSkipped() const override { return state.countdownSkipped; }
    // Not a published value: no change is announced.
    void setCountdownSkipped(bool skipped) override { state.countdownSkipped = skipped; }
    ScreenQuality screenQuality() const override { return state.screenQuality; }
    void setScreenQuality(ScreenQuality quality) override {
        publish([&](State& s) { s.screenQuality = quality; });
    }
    int frameRate() const override { return state.frameRate; }
    void setFrameRate(int rate) override {
        publish([&](State& s) { s.frameRate = rate; });
    }
    bool includeSystemAudio() const override { return state.includeSystemAudio; }
    void setIncludeSystemAudio(bool on) override {
        publish([&](State& s) { s.includeSystemAudio = on; });
    }
    CameraQuality cameraQuality() const override { return state.cameraQuality; }
    void setCameraQuality(CameraQuality quality) override {
        publish([&](State& s) { s.cameraQuality = quality; });
    }
    int cameraFrameRate() const override { return state.cameraFrameRate; }
    void setCameraFrameRate(int rate) override {
        publish([&](State& s) { s.cameraFrameRate = rate; });
    }
    CameraCodec cameraCodec() const override { return state.cameraCodec; }
    void setCameraCodec(CameraCodec codec) override {
        publish([&](State& s) { s.cameraCodec = codec; });
    }
    bool cameraPreviewVisible() const override { return state.cameraPreviewVisible; }
    void setCameraPreviewVisible(bool visible) override {
        // Changes the state only. previewPanel is neither shown nor hidden from here, so what it
        // notes comes from the code under test calling it.
        publish([&](State& s) { s.cameraPreviewVisible = visible; });
    }
    int cameraPreviewScale() const override { return state.cameraPreviewScale; }
    void setCameraPreviewScale(int scale) override {
        publish([&](State& s) { s.cameraPreviewScale = scale; });
    }

    bool canRecord() const override { return state.canRecord; }
    bool hidesRecordingControls() const override { return state.hidesRecordingControls; }
    std::vector<CaptureSource> listedSources() const override { return state.listedSources; }
    std::optional<std::string> cameraModeIssue() const override { return state.cameraModeIssue; }
    std::optional<MicrophoneStartupIssue> microphoneStartupIssue() const override {
        return state.microphoneStartupIssue;
    }

    // The accessors return the public members above under their base types, so what the code under
    // test does through them can be read from previewPanel, camera and watch.
    CameraPreviewPanel& cameraPreviewPanel() override { return previewPanel; }
    CameraRecorder& cameraRecorder() override { return camera; }
    ScreenRecorder& screenRecorder() override { return screen; }
    SilentMicWatch& silentMicrophone() override { return watch; }
    CapturePermissions& permissions() override { return access; }
    CaptureDeviceEvents& deviceEvents() override { return devices; }

    // The note is taken when the task's body runs, and the task then ends without waiting for
    // anything. The phase does not move: after start() it is still idle until a test publishes
    // another.
    ui::Task<> start() override { co_return note("start()"); }
    ui::Task<> pause() override { co_return note("pause()"); }
    ui::Task<> resume() override { co_return note("resume()"); }
    ui::Task<> handle(RecorderCommand command) override {
        // The command is not passed on to start(), pause() or the others, so handling one leaves a
        // single entry.
        co_return note("handle(" + std::string(commandName(command)) + ")");
    }
    void cancel() override { note("cancel()"); }
    void chooseStartupMicrophone() override { note("chooseStartupMicrophone()"); }
    void continueAfterStartupReview() override { note("continueAfterStartupReview()"); }
    void retryStartupCamera() override { note("retryStartupCamera()"); }
    void recordScreenOnlyAfterCameraWarning() override { note("recordScreenOnlyAfterCameraWarning()"); }
    ui::Task<> refresh() override { co_return note("refresh()"); }
    void refreshCameras(bool reloadFormats) override {
        note(reloadFormats ? "refreshCameras(reloadFormats: true)" : "refreshCameras(reloadFormats: false)");
    }
    void refreshMicrophones() override { note("refreshMicrophones()"); }
    void refreshSelectedCameraFormats() override { note("refreshSelectedCameraFormats()"); }
    ui::Task<> prepareCameraPreview() override { co_return note("prepareCameraPreview()"); }
    ui::Task<> requestCamera() override { co_return note("requestCamera()"); }
    ui::Task<> requestMicrophone() override { co_return note("requestMicrophone()"); }
    bool supportsCameraQuality(CameraQuality) const override { return state.supportsCameraModes; }
    bool supportsCameraMode(CameraQuality, int) const override { return state.supportsCameraModes; }
    void reconcileCameraMode() override { note("reconcileCameraMode()"); }
    int64_t cameraDelayMilliseconds() const override { return state.cameraDelayMilliseconds; }
    void setCameraDelayMilliseconds(int64_t milliseconds) override {
        // Unlike the other setters, this one is both noted and published. The note comes first, so
        // an observer of the change already finds it in calls; a delay of 120 reads
        // "setCameraDelayMilliseconds(120)".
        note("setCameraDelayMilliseconds(" + std::to_string(milliseconds) + ")");
        publish([&](State& s) { s.cameraDelayMilliseconds = milliseconds; });
    }
    void chooseArea() override { note("chooseArea()"); }
    void leaveArea() override { note("leaveArea()"); }
    // No area ever yields a source here, and the question is not written to calls.
    std::optional<CaptureSource> areaSource(const RecordingArea&) const override { return std::nullopt; }

  private:
    // Adds to the list without announcing, so calling an operation wakes no observer by itself.
    void note(std::string call) { calls.push_back(std::move(call)); }
};

// Keeps each alert shown until the test answers it, and notes alerts closed without an answer.
class AnsweringAlertPresenter : public ui::AlertPresenter {
  public:
    // Holds its own copy of the alert, so the caller's may go once present() returns. Only the
    // function returned by present() sets closed; answering does not.
    struct Shown {
        ui::Alert alert;
        std::function<void(ui::AlertAnswer)> answered;
        bool closed = false;
    };

    std::function<void()> present(const ui::Alert& alert, QWidget*,
                                  std::function<void(ui::AlertAnswer)> answered) override {
        // The entry is shared so that it stays valid for the closing function even when the list
        // grows and moves its elements, or the presenter is gone first.
        shown.push_back(std::make_shared<Shown>(Shown{alert, std::move(answered)}));
        // Captures this alert's entry now, so it closes the right one even after later alerts are
        // shown. Closing does not call the answer callback, and the entry stays in the list.
        return [entry = shown.back()] { entry->closed = true; };
    }

    // Answers the last alert shown.
    void answer(ui::AlertAnswer answer) {
        // Needs at least one alert shown. The callback is taken out before it runs, because it may
        // present another alert, which then becomes the last one and receives the next answer.
        // Answering the same alert twice calls an empty std::function, which throws
        // std::bad_function_call.
        auto answered = std::exchange(shown.back()->answered, nullptr);
        answered(answer);
    }

    // Answered and closed alerts stay here, so the size tells how many were presented in all.
    std::vector<std::shared_ptr<Shown>> shown;
};

}  // namespace kiv::recorder
