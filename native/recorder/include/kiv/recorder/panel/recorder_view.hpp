#pragma once
// The recorder's floating control panel: the one widget the "Screen Recorder" window shows. It
// observes the model and shows one of three faces by the model's phase (the setup row before a
// take, the start-up panel during the count-in, the recording controls while a take records, is
// paused or is being finished), sizes and shows its window through the panel configurator, follows
// the model's appearance, keeps the floating camera preview in step with the model, refreshes the
// devices when the system reports changes and shows the recorder's error alert.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include <memory>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/recorder/capture/camera_recording_settings.hpp"
#include "kiv/recorder/panel/camera_delay_editor.hpp"
#include "kiv/recorder/panel/window_drag_modifier.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/ui/alert.hpp"
#include "kiv/ui/scheduler.hpp"

class QAbstractButton;
class QHBoxLayout;
class QPainterPath;
class QStackedLayout;

namespace kiv::recorder {

class ControlButton;
class GlassPanel;
class HoverFillButton;
class LiveMicMeter;
class ModeTile;
class PanelDivider;
class PanelMenuButton;
class PanelText;
class RecordDot;
class RecorderPanelButton;
class RecordingIndicator;
class StartupBadge;
class StartupTitle;

class RecorderView : public QWidget {
  public:
    static constexpr double kCornerRadius = 23;
    static constexpr double kInitialSetupWidth = 900;
    static constexpr double kPanelHeight = 68;
    static constexpr foundation::Size kStartupSize{470, 132};
    static constexpr double kControlsWidth = 418;

    // The model outlives the view. The live meter's timer runs on `meterScheduler` (which must
    // outlive the view), by default on the main loop. Main thread.
    explicit RecorderView(RecorderModel& model, QWidget* parent = nullptr,
                          ui::Scheduler* meterScheduler = nullptr);
    ~RecorderView() override;

    RecorderModel& model() const { return model_; }

    // The setup row's last measured width, a whole number of points; sizes the idle window.
    double setupWidth() const { return setupWidth_; }
    // The setup row reports its width after each layout; it is rounded up to a whole point.
    void reportSetupWidth(double width);
    // Whether the camera delay sheet is up (the camera menu's). Setting it opens the sheet on the
    // panel's window with the stored delay, or closes it without saving.
    bool showsCameraDelay() const { return showsCameraDelay_; }
    void setShowsCameraDelay(bool shows);
    // The open sheet; none while it is closed.
    CameraDelayEditor* cameraDelayEditor() const { return delayEditor_; }

    // The screens whose names the source menu gives the displays.
    void setScreens(std::vector<capture::ScreenInfo> screens);

    // The setup row's controls, left to right. Only the camera control that fits the camera
    // access is shown: the menu, or the "Enable camera" button.
    struct SetupRow {
        QWidget* face = nullptr;
        HoverFillButton* close = nullptr;
        // Screen and camera, screen, camera.
        std::array<ModeTile*, 3> tiles{};
        PanelDivider* divider = nullptr;
        PanelMenuButton* source = nullptr;
        HoverFillButton* area = nullptr;
        PanelMenuButton* camera = nullptr;
        QAbstractButton* enableCamera = nullptr;
        PanelMenuButton* microphone = nullptr;
        PanelMenuButton* quality = nullptr;
        RecordDot* record = nullptr;
    };
    const SetupRow& setupRow() const { return setupRow_; }

    // The start-up panel's parts. Buttons and menus the model's state does not offer are hidden.
    struct StartupFace {
        QWidget* face = nullptr;
        StartupBadge* badge = nullptr;
        StartupTitle* title = nullptr;
        PanelText* detail = nullptr;
        RecorderPanelButton* changeMicrophone = nullptr;
        RecorderPanelButton* muteMicrophone = nullptr;
        PanelMenuButton* cameraMenu = nullptr;
        PanelMenuButton* microphoneMenu = nullptr;
        RecorderPanelButton* cancel = nullptr;
        RecorderPanelButton* startNow = nullptr;
        RecorderPanelButton* done = nullptr;
        RecorderPanelButton* continueAnyway = nullptr;
    };
    const StartupFace& startupPanel() const { return startup_; }

    // The recording controls, left to right.
    struct ControlsFace {
        QWidget* face = nullptr;
        RecordingIndicator* dot = nullptr;
        PanelText* time = nullptr;
        LiveMicMeter* meter = nullptr;
        ControlButton* pauseResume = nullptr;
        ControlButton* restart = nullptr;
        ControlButton* stop = nullptr;
    };
    const ControlsFace& recordingControls() const { return controls_; }

    // Shows, resizes or hides the floating camera preview as the model says.
    void syncCameraWindow();

    // The face shown: 0 setup, 1 start-up, 2 recording controls.
    int faceIndex() const;
    // What the configurator was last handed.
    const PanelConfigurator& lastConfiguration() const { return configured_; }
    // The outline of the face shown, in the window's coordinates: the window's shape.
    QPainterPath faceOutline() const;
    // The size the window must have in `phase`.
    static foundation::Size windowSize(RecorderModel::Phase phase, double setupWidth);
    // The alert shown for the model's state now.
    static ui::Alert alertFor(const RecorderModel& model);

  protected:
    void showEvent(QShowEvent* event) override;
    // The faces' moves and resizes reshape the window.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // What the change handlers compare between two updates.
    struct Watched {
        RecorderModel::Mode mode;
        std::optional<std::string> cameraID;
        std::optional<std::string> microphoneID;
        CameraRecordingSettings cameraSettings;
        std::optional<std::string> cameraModeIssue;
        RecorderModel::Phase phase;
        int cameraPreviewScale;
        bool cameraPreviewVisible;
    };
    Watched watched() const;

    void buildSetup(QHBoxLayout& row);
    ModeTile* modeButton(RecorderModel::Mode mode, const char* icon, const QString& label);
    // Brings the setup row in line with the model and reports its width.
    void updateSetup();
    void buildStartup(QWidget& face);
    void updateStartup();
    void buildControls(QHBoxLayout& row);
    void updateControls();

    // One update after a change of the model: the face, the window, the appearance, the change
    // handlers and the alert.
    void modelChanged();
    void configureWindow();
    // Cuts the window to the face shown where its corners would otherwise show black.
    void shapeWindow();
    void runChangeHandlers();
    void startPreviewTask();
    void applicationBecameActive();
    void deviceChanged();
    void updateAlert();
    void alertAnswered(ui::AlertAnswer answer, std::optional<std::filesystem::path> takeFolder,
                       bool screenAccessMissing);

    RecorderModel& model_;
    double setupWidth_ = kInitialSetupWidth;
    bool showsCameraDelay_ = false;
    QPointer<CameraDelayEditor> delayEditor_;
    std::vector<capture::ScreenInfo> screens_;
    SetupRow setupRow_;
    StartupFace startup_;
    ControlsFace controls_;
    std::unique_ptr<ui::Scheduler> ownMeterScheduler_;
    ui::Scheduler* meterScheduler_ = nullptr;

    QStackedLayout* faces_ = nullptr;
    PanelConfiguratorView* configurator_ = nullptr;
    PanelConfigurator configured_;
    Watched previous_;
    bool appeared_ = false;
    // Closes the alert on screen without an answer; empty while none is shown.
    std::function<void()> closeAlert_;
    RecorderModel::ChangeObserverID changeObserver_ = 0;
    CaptureDeviceEvents::ObserverID deviceObserver_ = 0;
};

}  // namespace kiv::recorder
