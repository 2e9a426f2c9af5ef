/*
 * Builds the recorder's window content as three stacked faces, for setup, countdown and the
 * running take, and lets the model's phase pick the one shown. The controls call the model, and
 * the changes it reports come back through modelChanged, which refreshes the faces, sizes the
 * window and then compares a snapshot of the watched values with the last one to decide on side
 * effects. The camera preview, the delay sheet and the error alert follow the model in the same
 * way. Tasks started here hold the model, not the view, so the model must outlive both.
 */
#include "kiv/recorder/panel/recorder_view.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>

#include <cmath>
#include <utility>

#include "kiv/recorder/panel/camera_delay_editor.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/recorder/panel/recorder_view_menus.hpp"
#include "kiv/recorder/panel/setup_row.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/file_reveal.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/symbols.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {
namespace {

constexpr const char* kAlertTitle = "Recorder";
constexpr const char* kAlertFallbackMessage = "The recorder could not continue.";
constexpr const char* kOpenSettingsButton = "Open System Settings";
constexpr const char* kNotNowButton = "Not now";
constexpr const char* kShowFilesButton = "Show Files in Finder";
constexpr const char* kOkButton = "OK";

// The values double as page indices in the stacked layout, so the pages must be inserted in this
// order.
enum Face { setupFace = 0, startupFace = 1, controlsFace = 2 };

Face faceFor(RecorderModel::Phase phase) {
    switch (phase) {
        case RecorderModel::Phase::idle:
            return setupFace;
        case RecorderModel::Phase::countdown:
            return startupFace;
        case RecorderModel::Phase::recording:
        case RecorderModel::Phase::paused:
        case RecorderModel::Phase::finalizing:
            return controlsFace;
    }
    // Reached just for a value outside the phases named above; setup is the fallback.
    return setupFace;
}

// The page of the stacked faces that holds `face`, centred. The pages leave the window's size to the
// configurator: a page not shown must not hold the window at its face's size.
QWidget* centredPage(QWidget* face) {
    auto* page = new QWidget;
    page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(face, 0, Qt::AlignCenter);
    return page;
}

}  // namespace

RecorderView::RecorderView(RecorderModel& model, QWidget* parent, ui::Scheduler* meterScheduler)
    : QWidget(parent), model_(model), meterScheduler_(meterScheduler) {
    // A scheduler passed in is borrowed and must outlive the view; otherwise the view makes and
    // owns one.
    if (!meterScheduler_) {
        ownMeterScheduler_ = std::make_unique<ui::QtScheduler>();
        meterScheduler_ = ownMeterScheduler_.get();
    }
    setAttribute(Qt::WA_TranslucentBackground);
    configurator_ = new PanelConfiguratorView(this);
    faces_ = new QStackedLayout(this);
    faces_->setContentsMargins(0, 0, 0, 0);

    auto* setup = new GlassPanel(kCornerRadius);
    setup->setObjectName(QStringLiteral("setupFace"));
    auto* setupRow = new QHBoxLayout(setup);
    setupRow->setSpacing(8);
    setupRow->setContentsMargins(12, 0, 12, 0);
    setupRow->setAlignment(Qt::AlignVCenter);
    setup->setFixedHeight(static_cast<int>(kPanelHeight));
    // Fixed to its ideal width.
    setup->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Must be set before buildSetup, which takes the face as the parent of the record button.
    setupRow_.face = setup;
    buildSetup(*setupRow);

    auto* startup = new RecorderPanelSurface;
    startup->setObjectName(QStringLiteral("startupFace"));
    startup->setFixedSize(static_cast<int>(kStartupSize.width), static_cast<int>(kStartupSize.height));
    startup_.face = startup;
    buildStartup(*startup);

    auto* controls = new GlassPanel(kCornerRadius);
    controls->setObjectName(QStringLiteral("controlsFace"));
    auto* controlsRow = new QHBoxLayout(controls);
    controlsRow->setSpacing(14);
    controlsRow->setContentsMargins(16, 0, 16, 0);
    controlsRow->setAlignment(Qt::AlignVCenter);
    controls->setFixedSize(static_cast<int>(kControlsWidth), static_cast<int>(kPanelHeight));
    controls_.face = controls;
    buildControls(*controlsRow);

    faces_->insertWidget(setupFace, centredPage(setup));
    faces_->insertWidget(startupFace, centredPage(startup));
    faces_->insertWidget(controlsFace, centredPage(controls));
    // A face can move or change size when its page is laid out, after the phase has changed. The
    // filter catches that and redraws the window's outline.
    for (QWidget* face : std::initializer_list<QWidget*>{setup, startup, controls})
        face->installEventFilter(this);

    WindowDragModifier::apply(*this);

    // The first snapshot is taken before the observers are added, so the first reported change is
    // compared with the state at construction.
    previous_ = watched();
    changeObserver_ = model_.observeChanges([this] { modelChanged(); });
    deviceObserver_ = model_.deviceEvents().observe([this](const CaptureDeviceEvent&) { deviceChanged(); });
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Passing this as the context ends the connection with the view. Without a GUI application
        // the cast gives null and nothing is connected.
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) applicationBecameActive();
                });
    }
    // Brings the new widgets into line with the model without waiting for a change. The camera
    // window is left to the first show event.
    faces_->setCurrentIndex(faceFor(model_.phase()));
    updateSetup();
    updateStartup();
    updateControls();
    configureWindow();
    updateAlert();
}

// The sheet's parent is the window, which may outlive this view, so it is deleted here by hand;
// deleting null does nothing. The observers capture this and must be removed before the members
// go.
RecorderView::~RecorderView() {
    delete delayEditor_.data();
    model_.removeChangeObserver(changeObserver_);
    model_.deviceEvents().removeObserver(deviceObserver_);
    // The member is emptied before the call, so anything that comes back here during the close
    // finds no alert to close again.
    if (closeAlert_) std::exchange(closeAlert_, nullptr)();
}

void RecorderView::buildSetup(QHBoxLayout& row) {
    using Menus = RecorderViewMenus;
    using Mode = RecorderModel::Mode;
    auto* close = new SymbolButton("xmark", 11, HoverFill::circle(0.08));
    close->setFixedSize(30, 30);
    close->setAccessibleName(QStringLiteral("Close the recorder"));
    connect(close, &QAbstractButton::clicked, this, [this] { model_.cancel(); });
    row.addWidget(close);
    setupRow_.close = close;

    setupRow_.tiles = {
        modeButton(Mode::screenCamera, "rectangle.on.rectangle", QStringLiteral("Screen + cam")),
        modeButton(Mode::screen, "display", QStringLiteral("Screen")),
        modeButton(Mode::camera, "camera", QStringLiteral("Camera"))};
    for (ModeTile* tile : setupRow_.tiles) row.addWidget(tile);
    setupRow_.divider = new PanelDivider;
    row.addWidget(setupRow_.divider);

    // The label and the menu are passed as functions that read the model and screens_ when called,
    // so new screens need no more than a refresh of the button.
    setupRow_.source = new PanelMenuButton(
        model_, Menus::kSourceMenuWidth, false, [this] { return Menus::sourceLabel(model_, screens_); },
        [this](QMenu& menu) { Menus::fillSourceMenu(menu, model_, screens_); });
    row.addWidget(setupRow_.source);

    auto* area = new SymbolButton("rectangle.dashed", 13, HoverFill::circle(Menus::areaButtonRest(model_)));
    area->setFixedSize(Menus::kAreaButtonSize, Menus::kAreaButtonSize);
    area->setToolTip(QStringLiteral("Record part of the screen"));
    area->setAccessibleName(QStringLiteral("Select an area to record"));
    connect(area, &QAbstractButton::clicked, this, [this] { model_.chooseArea(); });
    row.addWidget(area);
    setupRow_.area = area;

    setupRow_.camera = new PanelMenuButton(
        model_, Menus::kCameraMenuWidth, false, [this] { return Menus::cameraLabel(model_); },
        [this](QMenu& menu) { Menus::fillCameraMenu(menu, model_, [this] { setShowsCameraDelay(true); }); });
    row.addWidget(setupRow_.camera);
    auto* enableCamera = new QPushButton(QStringLiteral("Enable camera"));
    enableCamera->setFlat(true);
    // The same width as the camera menu it stands in for. updateSetup shows one or the other,
    // never both.
    enableCamera->setFixedWidth(Menus::kCameraMenuWidth);
    QPalette red = enableCamera->palette();
    red.setColor(QPalette::ButtonText, QColor(0xFF, 0x3B, 0x30));
    enableCamera->setPalette(red);
    connect(enableCamera, &QAbstractButton::clicked, this, [this] {
        // The callback may run after the view is gone, which the guarded pointer detects.
        Menus::enableCamera(model_, [self = QPointer<RecorderView>(this)] {
            if (self) self->syncCameraWindow();
        });
    });
    row.addWidget(enableCamera);
    setupRow_.enableCamera = enableCamera;

    setupRow_.microphone = new PanelMenuButton(
        model_, Menus::kMicrophoneMenuWidth, false, [this] { return Menus::microphoneLabel(model_); },
        [this](QMenu& menu) { Menus::fillMicrophoneMenu(menu, model_); });
    row.addWidget(setupRow_.microphone);
    setupRow_.quality = new PanelMenuButton(
        model_, Menus::kQualityMenuWidth, false, [this] { return Menus::qualityLabel(model_); },
        [this](QMenu& menu) { Menus::fillQualityMenu(menu, model_); });
    row.addWidget(setupRow_.quality);

    // Laid out through its own item: it joins the row's widget first.
    auto* record = new RecordDot(setupRow_.face);
    record->setAccessibleName(QStringLiteral("Start recording"));
    // The task takes the model's address rather than this, so it can go on after the view is
    // destroyed.
    connect(record, &QAbstractButton::clicked, this,
            [this] { ui::startTask([model = &model_] { return model->start(); }); });
    // The dot keeps room for its hover growth; in the row it counts at its circle's width.
    auto* recordItem = new NominalWidthItem(record, static_cast<int>(RecordDot::kOuterDiameter));
    recordItem->setAlignment(Qt::AlignVCenter);
    row.addItem(recordItem);
    setupRow_.record = record;
    // Stops before the last item, the record button's, which has its alignment already. With
    // twelve items in the row this covers indices 0 to 10.
    for (int i = 0; i < row.count() - 1; ++i) row.setAlignment(row.itemAt(i)->widget(), Qt::AlignVCenter);
}

// A click just sets the mode. The tile shows as selected once the model reports the change and
// updateSetup compares the modes.
ModeTile* RecorderView::modeButton(RecorderModel::Mode mode, const char* icon, const QString& label) {
    const int width = mode == RecorderModel::Mode::screenCamera ? 82 : 62;
    auto* tile = new ModeTile(icon, label, width);
    connect(tile, &QAbstractButton::clicked, this, [this, mode] { model_.setMode(mode); });
    return tile;
}

// While a take is starting, every control of the row is disabled except the close button, which
// can still cancel. Runs on each reported change, so it must give the same result when repeated.
void RecorderView::updateSetup() {
    using Mode = RecorderModel::Mode;
    const Mode mode = model_.mode();
    const bool starting = model_.takeStarting();
    // In the order in which buildSetup made the tiles; the loop pairs them by index.
    const std::array<Mode, 3> tileModes{Mode::screenCamera, Mode::screen, Mode::camera};
    for (size_t i = 0; i < tileModes.size(); ++i) {
        setupRow_.tiles[i]->setSelected(mode == tileModes[i]);
        setupRow_.tiles[i]->setEnabled(!starting);
    }
    // Camera mode hides the source and area buttons, and screen mode hides both camera controls.
    // The combined mode shows the source, the area and one camera control, chosen by whether
    // access was granted.
    const bool cameraAccess = RecorderViewMenus::cameraAccessGranted(model_);
    setupRow_.source->setVisible(mode != Mode::camera);
    setupRow_.area->setVisible(mode != Mode::camera);
    setupRow_.camera->setVisible(mode != Mode::screen && cameraAccess);
    setupRow_.enableCamera->setVisible(mode != Mode::screen && !cameraAccess);
    setupRow_.area->setFill(HoverFill::circle(RecorderViewMenus::areaButtonRest(model_)));
    for (QWidget* control : std::initializer_list<QWidget*>{
             setupRow_.divider, setupRow_.source, setupRow_.area, setupRow_.camera, setupRow_.enableCamera,
             setupRow_.microphone, setupRow_.quality}) {
        control->setEnabled(!starting);
    }
    const bool canRecord = model_.canRecord() && !starting;
    setupRow_.record->setEnabled(canRecord);
    setupRow_.record->setToolTip(canRecord ? QStringLiteral("Start recording")
                                           : QStringLiteral("Choose what to record first"));
    // The visibility changes above alter the row's width. Laying it out at once makes the hint
    // read next describe the controls now shown.
    if (QLayout* layout = setupRow_.face->layout()) layout->activate();
    reportSetupWidth(setupRow_.face->sizeHint().width());
}

// The menu is filled from screens_ when asked for, so the button's label is the one thing to bring
// up to date.
void RecorderView::setScreens(std::vector<capture::ScreenInfo> screens) {
    screens_ = std::move(screens);
    setupRow_.source->refresh();
}

// Opens or closes the delay sheet. Asking for the state it is already in creates no second sheet
// and closes nothing, so the handlers can call this freely.
void RecorderView::setShowsCameraDelay(bool shows) {
    showsCameraDelay_ = shows;
    if (shows && !delayEditor_) {
        // Saving stores the delay first and then closes the sheet. The guarded pointer covers a
        // sheet that outlasts the view.
        auto save = [self = QPointer<RecorderView>(this)](int64_t milliseconds) {
            if (!self) return;
            self->model_.setCameraDelayMilliseconds(milliseconds);
            self->setShowsCameraDelay(false);
        };
        delayEditor_ = new CameraDelayEditor(QString::number(model_.cameraDelayMilliseconds()),
                                             std::move(save), window());
        delayEditor_->setWindowModality(Qt::WindowModal);
        // The sheet takes the panel's appearance.
        if (const auto forced = ui::forcedAppearance(*this)) ui::setForcedAppearance(*delayEditor_, *forced);
        // Cancel and Escape close the sheet; so does the window's own close.
        connect(delayEditor_, &QDialog::finished, this, [this] { setShowsCameraDelay(false); });
        delayEditor_->show();
        return;
    }
    if (!shows && delayEditor_) {
        CameraDelayEditor* editor = delayEditor_.data();
        // Cleared and disconnected before hiding, so that nothing the closing sets off can reach
        // this function again with the same sheet.
        delayEditor_.clear();
        editor->disconnect(this);
        editor->hide();
        // The sheet may be closing from one of its own buttons.
        editor->deleteLater();
    }
}

// Rounds up, so 412.3 becomes 413 and the last control is not clipped. An unchanged width returns
// early and does not configure the window again.
void RecorderView::reportSetupWidth(double width) {
    const double measured = std::ceil(width);
    if (measured == setupWidth_) return;
    setupWidth_ = measured;
    configureWindow();
}

int RecorderView::faceIndex() const {
    return faces_->currentIndex();
}

// The setup face alone follows its content's measured width; the other two have fixed sizes. A
// countdown therefore ignores setupWidth.
foundation::Size RecorderView::windowSize(RecorderModel::Phase phase, double setupWidth) {
    switch (faceFor(phase)) {
        case setupFace:
            return {setupWidth, kPanelHeight};
        case startupFace:
            return kStartupSize;
        case controlsFace:
            return {kControlsWidth, kPanelHeight};
    }
    return {setupWidth, kPanelHeight};
}

// The outline is set on every show, the rest on the first one. By then the view may sit in another
// window than at construction, so the size and appearance are applied again.
void RecorderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    shapeWindow();
    if (appeared_) return;
    appeared_ = true;
    configureWindow();
    syncCameraWindow();
}

// Watches without consuming: the event goes on to the face as usual.
bool RecorderView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) shapeWindow();
    return QWidget::eventFilter(watched, event);
}

// The outline is in the window's coordinates, because the shape is set on the window and the face
// is centred somewhere inside it. The startup card has its own corner radius. The face is chosen
// from the model's phase, not from the page currently shown.
QPainterPath RecorderView::faceOutline() const {
    const QWidget* face = faceFor(model_.phase()) == startupFace    ? startup_.face
                          : faceFor(model_.phase()) == controlsFace ? controls_.face
                                                                    : setupRow_.face;
    const double radius = face == startup_.face ? RecorderPanelSurface::kCornerRadius : kCornerRadius;
    QPainterPath outline;
    outline.addRoundedRect(QRectF(face->mapTo(window(), QPoint(0, 0)), face->size()), radius, radius);
    return outline;
}

void RecorderView::shapeWindow() {
    QWidget* shown = window();
    // A view that is its own window has no panel around it to shape, and other kinds of window
    // keep their form.
    if (shown == this || !ui::isFloatingPanel(*shown)) return;
    ui::setFloatingPanelShape(*shown, faceOutline());
}

// Devices are recorded by their identifiers, with no value when none is selected, so going from no
// camera to one counts as a change. The values must be listed in the order of the fields of
// Watched.
RecorderView::Watched RecorderView::watched() const {
    std::optional<std::string> cameraID;
    if (const auto& camera = model_.selectedCamera()) cameraID = camera->uniqueID();
    std::optional<std::string> microphoneID;
    if (const auto& microphone = model_.selectedMicrophone()) microphoneID = microphone->uniqueID();
    return {model_.mode(),
            std::move(cameraID),
            std::move(microphoneID),
            model_.cameraSettings(),
            model_.cameraModeIssue(),
            model_.phase(),
            model_.cameraPreviewScale(),
            model_.cameraPreviewVisible()};
}

// The widgets are updated before the handlers run, and the alert comes last because a handler may
// set or clear the error. Handlers can lead back into this function, so every step has to tolerate
// nesting.
void RecorderView::modelChanged() {
    faces_->setCurrentIndex(faceFor(model_.phase()));
    shapeWindow();
    updateSetup();
    updateStartup();
    updateControls();
    configureWindow();
    runChangeHandlers();
    updateAlert();
}

void RecorderView::configureWindow() {
    configured_ = {windowSize(model_.phase(), setupWidth_), model_.hidesRecordingControls(),
                   model_.phase() == RecorderModel::Phase::countdown};
    configurator_->configure(configured_);
    const std::optional<bool> dark = model_.darkAppearance();
    ui::setForcedAppearance(*window(), dark ? (*dark ? "dark" : "light") : "");
}

void RecorderView::runChangeHandlers() {
    // Handlers may change the model again; the nested update compares with what this one saw.
    const Watched before = std::exchange(previous_, watched());
    // A reference, not a copy: after a nested update it reads the newest snapshot, and the tests
    // still to come compare that one with `before`.
    const Watched& now = previous_;
    // Going from camera to screen, for example, makes syncCameraWindow hide the preview.
    if (now.mode != before.mode) {
        syncCameraWindow();
        startPreviewTask();
    }
    if (now.cameraID != before.cameraID) {
        syncCameraWindow();
        startPreviewTask();
    }
    // The delay is kept per camera and microphone: a new pair closes the sheet unsaved.
    if (now.cameraID != before.cameraID || now.microphoneID != before.microphoneID)
        setShowsCameraDelay(false);
    // Settings do not decide whether the preview is visible, so it is prepared again without
    // touching its window. A change of scale below is the reverse case.
    if (now.cameraSettings != before.cameraSettings) startPreviewTask();
    if (now.cameraModeIssue != before.cameraModeIssue) {
        syncCameraWindow();
        startPreviewTask();
    }
    // Fires on the step into idle, such as from finalizing, and not on later changes while idle.
    if (now.phase != before.phase && now.phase == RecorderModel::Phase::idle) {
        model_.refreshCameras(false);
    }
    if (now.cameraPreviewScale != before.cameraPreviewScale) syncCameraWindow();
    if (now.cameraPreviewVisible != before.cameraPreviewVisible) {
        syncCameraWindow();
        startPreviewTask();
    }
}

// The preview is prepared during setup alone. Once a take is starting or running, preparing it
// again could disturb the camera in use.
void RecorderView::startPreviewTask() {
    if (model_.phase() != RecorderModel::Phase::idle || model_.takeStarting()) return;
    // Not awaited, and not coalesced with other preview tasks: each prepares the preview on its own.
    ui::startTask([model = &model_] { return model->prepareCameraPreview(); });
}

// The same condition as for the preview task: the formats are left alone from the moment a take
// starts.
void RecorderView::applicationBecameActive() {
    if (model_.phase() == RecorderModel::Phase::idle && !model_.takeStarting()) {
        model_.refreshSelectedCameraFormats();
    }
}

void RecorderView::deviceChanged() {
    if (!model_.showsSetup()) return;
    model_.refreshCameras(false);
    // The cameras are refreshed even while capture is starting; the microphones have to wait until
    // it is not.
    if (!model_.captureStarting()) model_.refreshMicrophones();
}

// Shows the preview if the mode uses a camera, the preview is switched on and the camera has no
// mode issue; failing one of these hides it. Repeated calls pass the current scale again, which is
// how a new scale reaches a preview already shown.
void RecorderView::syncCameraWindow() {
    CameraPreviewPanel& preview = model_.cameraPreviewPanel();
    if (model_.mode() != RecorderModel::Mode::screen && model_.cameraPreviewVisible() &&
        !model_.cameraModeIssue()) {
        preview.show(model_.cameraRecorder().session(), model_.cameraPreviewScale());
        return;
    }
    // Hidden, not closed: the next show brings the same window back.
    preview.hide();
}

// Missing screen access takes priority over a kept take folder. The first button is the one that
// acts, because alertAnswered goes by its index, so reordering the buttons changes what an answer
// does.
ui::Alert RecorderView::alertFor(const RecorderModel& model) {
    ui::Alert alert{kAlertTitle, model.error().value_or(kAlertFallbackMessage), {}};
    using Role = ui::AlertButton::Role;
    if (model.screenAccessMissing()) {
        alert.buttons = {{kOpenSettingsButton, Role::normal}, {kNotNowButton, Role::cancel}};
    } else if (!model.preservedTakeDirectory()) {
        alert.buttons = {{kOkButton, Role::normal}};
    } else {
        alert.buttons = {{kShowFilesButton, Role::normal}, {kOkButton, Role::cancel}};
    }
    return alert;
}

void RecorderView::updateAlert() {
    if (!model_.error()) {
        // The error went away by other means: so does its alert.
        if (closeAlert_) std::exchange(closeAlert_, nullptr)();
        return;
    }
    // closeAlert_ also marks that an alert is up. A second error meanwhile neither replaces its
    // text nor opens another.
    if (closeAlert_) return;
    // What the buttons act on is taken now: answering clears the error, and with it the model's
    // kept folder, before the reveal runs.
    const ui::Alert alert = alertFor(model_);
    const std::optional<std::filesystem::path> takeFolder = model_.preservedTakeDirectory();
    const bool screenAccessMissing = model_.screenAccessMissing();
    // The presenter may answer before present returns. The flag is shared because the callback can
    // also run long after this function has ended.
    auto answered = std::make_shared<bool>(false);
    QPointer<RecorderView> self(this);
    auto close = ui::alertPresenter().present(
        alert, window(), [self, answered, takeFolder, screenAccessMissing](ui::AlertAnswer answer) {
            *answered = true;
            if (self) self->alertAnswered(answer, takeFolder, screenAccessMissing);
        });
    // Storing the closer after an immediate answer would mark a finished alert as still up and
    // block the next one. If the presenter gives no closer, an empty function is stored so that
    // the mark still holds.
    if (!*answered) closeAlert_ = close ? std::move(close) : [] {};
}

void RecorderView::alertAnswered(ui::AlertAnswer answer, std::optional<std::filesystem::path> takeFolder,
                                 bool screenAccessMissing) {
    // Cleared before the error is, since a change reported by setError leads to updateAlert, which
    // would otherwise close an alert that has already been answered.
    closeAlert_ = nullptr;
    // Every way out of the alert clears the error.
    model_.setError(std::nullopt);
    // Anything but the first button ends here. A lone OK is the first button too, but then access
    // is not missing and there is no folder, so it passes both tests below without effect.
    if (answer != std::size_t{0}) return;
    // The desktop has no settings page that grants screen recording, so no link to one can be
    // formed. What the user can change is outside the recorder (the display the recorder runs on,
    // its access to it): the screens are read again, which clears the state once the access is back
    // and brings the alert back while it is not.
    if (screenAccessMissing) {
        ui::startTask([model = &model_] { return model->refresh(); });
        return;
    }
    if (takeFolder) ui::revealInFileManager(*takeFolder);
}

}  // namespace kiv::recorder
