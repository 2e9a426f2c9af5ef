/*
 * Builds the panel's drop-down menus from the recorder model and provides the button that opens
 * them. Label functions turn the model's state into an icon and a text, while fill functions add
 * actions whose handlers write back to the model. PanelMenuButton observes the model: a change
 * refreshes its label and, if the menu is open, clears and refills it. Objects made for a menu are
 * marked so that clearPanelMenu() can find and delete them before the next build. The handlers
 * hold the model by reference, so it has to outlive the menus and buttons.
 */
#include "kiv/recorder/panel/recorder_view_menus.hpp"

#include <QActionGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>

#include <memory>
#include <optional>
#include <utility>

#include "kiv/recorder/capture/camera_error.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"

namespace kiv::recorder {
namespace {

using Mode = RecorderModel::Mode;

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Children of the menu that the next build replaces: the actions, groups and submenus made here.
constexpr const char* kBuiltProperty = "kivPanelMenuBuilt";

// Everything a build creates must pass through here. An unmarked object would be taken out of the
// menu by clearPanelMenu() but stay alive as its child, so such objects would pile up with each
// rebuild.
template <class T>
T* built(T* object) {
    object->setProperty(kBuiltProperty, true);
    return object;
}

QAction* addButton(QMenu& menu, const QString& title, std::function<void()> action, bool enabled = true) {
    // QMenu does not take ownership in addAction(QAction*), so the menu is given as the parent as
    // well.
    auto* item = built(new QAction(title, &menu));
    item->setEnabled(enabled);
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
    menu.addAction(item);
    return item;
}

// A disabled action serves as a line of plain text: it cannot be chosen and has no handler.
QAction* addText(QMenu& menu, const QString& title) {
    auto* item = built(new QAction(title, &menu));
    item->setEnabled(false);
    menu.addAction(item);
    return item;
}

QAction* addToggle(QMenu& menu, const QString& title, bool on, std::function<void(bool)> set,
                   bool enabled = true) {
    auto* item = built(new QAction(title, &menu));
    item->setCheckable(true);
    item->setChecked(on);
    item->setEnabled(enabled);
    // Qt flips the check mark before it emits triggered, so `checked` is the new state. Calling
    // setChecked() above does not emit triggered, so building the menu does not write to the
    // model.
    QObject::connect(item, &QAction::triggered, item, [set = std::move(set)](bool checked) { set(checked); });
    menu.addAction(item);
    return item;
}

// One row of a picker.
struct PickerRow {
    QString title;
    bool checked = false;
    bool enabled = true;
    // Called without a test for an empty function, so each row has to supply one.
    std::function<void()> pick;
};

// The rows as exclusive checkable actions added to `into`, owned by `owner`. Choosing the checked
// row again writes the same value again, as a picker does.
void addRows(QMenu& into, QMenu& owner, std::vector<PickerRow> rows) {
    // The group and the actions are children of the owner even when they are shown in a submenu,
    // because clearPanelMenu() looks only at direct children of the menu it clears.
    auto* group = built(new QActionGroup(&owner));
    group->setExclusive(true);
    for (auto& row : rows) {
        auto* item = built(new QAction(row.title, &owner));
        item->setCheckable(true);
        item->setChecked(row.checked);
        item->setEnabled(row.enabled);
        group->addAction(item);
        QObject::connect(item, &QAction::triggered, item, [pick = std::move(row.pick)] { pick(); });
        into.addAction(item);
    }
}

// A picker whose rows sit in the menu itself, under its title when it has one.
void addInlinePicker(QMenu& menu, std::vector<PickerRow> rows, const QString& title = {}) {
    // The section header is an action that the menu creates itself, so it is marked here to be
    // removed with the rest.
    if (!title.isEmpty()) built(menu.addSection(title));
    addRows(menu, menu, std::move(rows));
}

// A picker shown as a submenu titled `title` with a check mark beside the current row.
QMenu* addSubmenuPicker(QMenu& menu, const QString& title, std::vector<PickerRow> rows) {
    // Adding the submenu inserts its own menu action, which belongs to the submenu and goes away
    // with it. Only the submenu therefore needs the mark.
    auto* submenu = built(new QMenu(title, &menu));
    menu.addMenu(submenu);
    addRows(*submenu, menu, std::move(rows));
    return submenu;
}

void addDivider(QMenu& menu) {
    built(menu.addSeparator());
}

// Starts `operation` of the model on the main loop without waiting for it.
template <class F>
void startModelTask(F operation) {
    ui::startTask(std::move(operation));
}

// Dereferences the pointer, so callers check for a missing camera first.
QString cameraName(const RecorderModel::CameraDevicePtr& camera) {
    return QString::fromStdString(camera->localizedName());
}

// The camera picker shared by the camera menus.
void addCameraPicker(QMenu& menu, RecorderModel& model) {
    // Stays empty when no camera is selected. An empty optional equals no string, so no row is
    // checked in that case.
    std::optional<std::string> selected;
    if (const auto& camera = model.selectedCamera()) selected = camera->uniqueID();
    std::vector<PickerRow> rows;
    for (const auto& camera : model.cameras()) {
        std::string id = camera->uniqueID();
        const bool checked = selected == id;
        // The handler keeps the id instead of the device and searches the model's list when the
        // row is chosen. If the camera has left the list by then, `picked` stays null and the
        // selection is cleared.
        rows.push_back({cameraName(camera), checked, true, [&model, id = std::move(id)] {
                            RecorderModel::CameraDevicePtr picked;
                            for (const auto& candidate : model.cameras()) {
                                if (candidate->uniqueID() == id) {
                                    picked = candidate;
                                    break;
                                }
                            }
                            model.setSelectedCamera(std::move(picked));
                            // A camera chosen while the start-up check reports a camera problem
                            // brings the camera back into a take switched to screen only.
                            if (model.startupReview() == CaptureStartupReview::camera &&
                                model.mode() == Mode::screen) {
                                model.setMode(Mode::screenCamera);
                            }
                        }});
    }
    addInlinePicker(menu, std::move(rows));
}

// The short form is for the button's label, where the frame rate follows it; screenQualityTitle()
// gives the longer form for the menu rows.
QString screenQualityShortLabel(ScreenQuality quality) {
    return quality == ScreenQuality::uhd4K ? QStringLiteral("4K") : QStringLiteral("1080p");
}

QString screenQualityTitle(ScreenQuality quality) {
    return quality == ScreenQuality::uhd4K ? QStringLiteral("4K") : QStringLiteral("Full HD (1080p)");
}

QString fpsText(int rate) {
    return QString::number(rate) + QStringLiteral(" fps");
}

}  // namespace

// Empties the menu in two passes: first every action is detached, then the marked children are
// deleted. Unmarked children, such as the menu's own menu action, stay alive.
void clearPanelMenu(QMenu& menu) {
    for (QAction* action : menu.actions()) menu.removeAction(action);
    for (QObject* child : menu.children()) {
        if (!child->property(kBuiltProperty).toBool()) continue;
        // A deleted child stays in the list until the event loop runs, so the mark is dropped to
        // keep a second clear from handling it again.
        child->setProperty(kBuiltProperty, false);
        // Deletion is deferred because this can run inside the handler of one of these very
        // actions: a pick changes the model, the model notifies the button, and the button
        // rebuilds its open menu.
        child->deleteLater();
    }
}

// Source menu.

MenuLabel RecorderViewMenus::sourceLabel(const RecorderModel& model,
                                         std::span<const capture::ScreenInfo> screens) {
    const auto& source = model.selectedSource();
    // With nothing selected the label becomes a prompt; otherwise the icon tells an area from
    // other sources.
    if (!source) return {"display", QStringLiteral("Choose source")};
    return {source->asArea() ? "rectangle.dashed" : "display", QString::fromStdString(source->name(screens))};
}

void RecorderViewMenus::fillSourceMenu(QMenu& menu, RecorderModel& model,
                                       std::span<const capture::ScreenInfo> screens) {
    const std::vector<CaptureSource> listed = model.listedSources();
    std::optional<std::string> selected;
    if (const auto& source = model.selectedSource()) selected = source->id();
    std::vector<PickerRow> rows;
    // Two sources may share an id: only the first is shown checked, as the first is what a pick of
    // that id selects.
    bool checkedOne = false;
    for (const auto& source : listed) {
        std::string id = source.id();
        // With the ids A, A, B and A selected, the first row is checked and the second is not,
        // which also suits the exclusive group.
        const bool checked = !checkedOne && selected == id;
        checkedOne = checkedOne || checked;
        rows.push_back(
            {QString::fromStdString(source.name(screens)), checked, true, [&model, id = std::move(id)] {
                 // The list as it is now: a source gone since the menu was built leaves
                 // nothing selected.
                 std::optional<CaptureSource> picked;
                 for (auto& candidate : model.listedSources()) {
                     if (candidate.id() == id) {
                         picked = std::move(candidate);
                         break;
                     }
                 }
                 model.setSelectedSource(std::move(picked));
             }});
    }
    addInlinePicker(menu, std::move(rows));
    addDivider(menu);
    addButton(menu, QStringLiteral("Select Area\u2026"), [&model] { model.chooseArea(); });
    addButton(menu, QStringLiteral("Refresh"),
              [&model] { startModelTask([&model] { return model.refresh(); }); });
}

// Gives the stronger fill while an area is the selected source. Having no source counts as not an
// area and gives 0.08.
double RecorderViewMenus::areaButtonRest(const RecorderModel& model) {
    const auto& source = model.selectedSource();
    return source && source->asArea() ? 0.16 : 0.08;
}

// Camera menus.

bool RecorderViewMenus::cameraAccessGranted(RecorderModel& model) {
    return model.permissions().camera() == CaptureAccess::authorized;
}

MenuLabel RecorderViewMenus::cameraLabel(const RecorderModel& model) {
    const auto& camera = model.selectedCamera();
    return {"camera", camera ? cameraName(camera) : QStringLiteral("Camera")};
}

void RecorderViewMenus::fillCameraMenu(QMenu& menu, RecorderModel& model, std::function<void()> openDelay) {
    addCameraPicker(menu, model);
    addDivider(menu);
    const bool visible = model.cameraPreviewVisible();
    // Hiding is possible at any time, but showing is disabled while the model reports a camera
    // mode issue. The handler reads the visibility again when chosen, so it flips the state of
    // that moment and not the one the title was built from.
    addButton(
        menu, visible ? QStringLiteral("Hide camera preview") : QStringLiteral("Show camera preview"),
        [&model] { model.setCameraPreviewVisible(!model.cameraPreviewVisible()); },
        visible || !model.cameraModeIssue());
    std::vector<PickerRow> scales;
    // Offers 1×, 2× and 3×. Each handler captures its own copy of the scale, since the loop
    // variable is gone by the time a row is chosen.
    for (int scale = 1; scale <= 3; ++scale) {
        scales.push_back({QString::number(scale) + QStringLiteral("\u00d7"),
                          model.cameraPreviewScale() == scale, true,
                          [&model, scale] { model.setCameraPreviewScale(scale); }});
    }
    addSubmenuPicker(menu, QStringLiteral("Preview size"), std::move(scales));
    addDivider(menu);
    // The stored delay counts only where the camera is aligned to the voice.
    const bool delayApplies =
        model.selectedCamera() && model.mode() != Mode::camera && model.syncsCameraToVoice();
    addButton(menu, QStringLiteral("Camera delay\u2026"), std::move(openDelay), delayApplies);
    addButton(menu, QStringLiteral("Refresh camera formats"), [&model] {
        // The camera list is refreshed before the preview task starts, so the preparation works
        // with the refreshed state.
        model.refreshCameras(true);
        startModelTask([&model] { return model.prepareCameraPreview(); });
    });
    addButton(menu, QStringLiteral("Copy camera capture report"),
              [&model] { startModelTask([&model] { return copyCameraCaptureReport(model); }); });
}

void RecorderViewMenus::enableCamera(RecorderModel& model, std::function<void()> syncCameraWindow) {
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // The object must therefore stay alive until the coroutine finishes, which is why it is handed
    // over by value.
    startModelTask([&model, sync = std::move(syncCameraWindow)]() -> ui::Task<> {
        co_await model.requestCamera();
        // Runs after the request has completed, whether or not access was granted, because the
        // outcome is not examined here. An empty callback is allowed.
        if (sync) sync();
    });
}

ui::Task<> RecorderViewMenus::copyCameraCaptureReport(RecorderModel& model) {
    // A copy and not a reference, because the selection can change while the report is awaited.
    const auto camera = model.selectedCamera();
    if (!camera) co_return;
    auto report = co_await model.cameraRecorder().captureReport(camera->uniqueID());
    // On failure the error goes to the model and the clipboard keeps its contents; it is cleared
    // only once a report is at hand.
    if (!report) {
        model.setError(std::string(cameraErrorDescription(report.error())));
        co_return;
    }
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(*report));
    }
}

MenuLabel RecorderViewMenus::startupCameraLabel(const RecorderModel& model) {
    // The mode is checked before the camera, so a camera that is still selected is not named while
    // only the screen is recorded.
    if (model.mode() == Mode::screen) return {"video", QStringLiteral("Screen only")};
    const auto& camera = model.selectedCamera();
    return {"video", camera ? cameraName(camera) : QStringLiteral("Choose camera")};
}

// Below the cameras, the entries depend on the mode: checking again needs a mode that uses the
// camera, and screen only needs a mode that records the screen. A mode with both shows both
// entries.
void RecorderViewMenus::fillStartupCameraMenu(QMenu& menu, RecorderModel& model) {
    addCameraPicker(menu, model);
    if (model.mode() != Mode::screen) {
        addButton(menu, QStringLiteral("Check camera again"), [&model] { model.retryStartupCamera(); });
    }
    if (model.mode() != Mode::camera) {
        addDivider(menu);
        addButton(menu, QStringLiteral("Record screen only"),
                  [&model] { model.recordScreenOnlyAfterCameraWarning(); });
    }
}

// Microphone menu.

MenuLabel RecorderViewMenus::microphoneLabel(RecorderModel& model) {
    const auto& microphone = model.selectedMicrophone();
    // A missing selection is reported before access is looked at. "Enable microphone" therefore
    // appears only when a microphone is selected but access is not authorized.
    if (!microphone) return {"mic", QStringLiteral("No microphone")};
    if (model.permissions().microphone() == CaptureAccess::authorized) {
        return {"mic", QString::fromStdString(microphone->localizedName())};
    }
    return {"mic", QStringLiteral("Enable microphone")};
}

void RecorderViewMenus::fillMicrophoneMenu(QMenu& menu, RecorderModel& model) {
    // Without access no devices are listed. The menu offers to request it or to go on without a
    // microphone, and ends there.
    if (model.permissions().microphone() != CaptureAccess::authorized) {
        addButton(menu, QStringLiteral("Enable microphone"),
                  [&model] { startModelTask([&model] { return model.requestMicrophone(); }); });
        addButton(menu, QStringLiteral("No microphone"), [&model] { model.setSelectedMicrophone(nullptr); });
        return;
    }
    std::optional<std::string> selected;
    if (const auto& microphone = model.selectedMicrophone()) selected = microphone->uniqueID();
    std::vector<PickerRow> rows;
    // No microphone is a row of the picker itself, checked when the selection is empty, so the
    // group has a checked row in that case too.
    rows.push_back({QStringLiteral("No microphone"), !selected, true,
                    [&model] { model.setSelectedMicrophone(nullptr); }});
    for (const auto& microphone : model.microphones()) {
        std::string id = microphone->uniqueID();
        const bool checked = selected == id;
        rows.push_back({QString::fromStdString(microphone->localizedName()), checked, true,
                        [&model, id = std::move(id)] {
                            // Looked up again at the time of the pick. A microphone that has gone
                            // leaves this null, which is the same value the "No microphone" row
                            // writes.
                            RecorderModel::MicrophoneDevicePtr picked;
                            for (const auto& candidate : model.microphones()) {
                                if (candidate->uniqueID() == id) {
                                    picked = candidate;
                                    break;
                                }
                            }
                            model.setSelectedMicrophone(std::move(picked));
                        }});
    }
    addInlinePicker(menu, std::move(rows));
}

// Quality menu.

MenuLabel RecorderViewMenus::qualityLabel(const RecorderModel& model) {
    // Joins quality and rate, as in "4K · 60 fps". The camera's values are shown only in camera
    // mode; a take with both screen and camera shows the screen's.
    static constexpr const char* kSeparator = " \u00b7 ";
    if (model.mode() == Mode::camera) {
        return {"slider.horizontal.3", text(cameraQualityLabel(model.cameraQuality())) +
                                           QString::fromUtf8(kSeparator) + fpsText(model.cameraFrameRate())};
    }
    return {"slider.horizontal.3", screenQualityShortLabel(model.screenQuality()) +
                                       QString::fromUtf8(kSeparator) + fpsText(model.frameRate())};
}

// Assembles the menu by mode: screen settings unless only the camera is recorded, camera settings
// unless only the screen is, and both for a combined take. Countdown, floating controls and the
// choices for after recording follow in every mode.
void RecorderViewMenus::fillQualityMenu(QMenu& menu, RecorderModel& model) {
    const Mode mode = model.mode();
    if (mode != Mode::camera) {
        std::vector<PickerRow> qualities;
        for (ScreenQuality quality : {ScreenQuality::fullHD, ScreenQuality::uhd4K}) {
            qualities.push_back({screenQualityTitle(quality), model.screenQuality() == quality, true,
                                 [&model, quality] { model.setScreenQuality(quality); }});
        }
        addSubmenuPicker(menu, QStringLiteral("Screen quality"), std::move(qualities));
        std::vector<PickerRow> rates;
        for (int rate : {30, 60}) {
            rates.push_back({fpsText(rate), model.frameRate() == rate, true,
                             [&model, rate] { model.setFrameRate(rate); }});
        }
        addSubmenuPicker(menu, QStringLiteral("Screen frame rate"), std::move(rates));
        addDivider(menu);
    }
    if (mode != Mode::screen) {
        std::vector<PickerRow> qualities;
        for (CameraQuality quality : kAllCameraQualities) {
            const bool checked = model.cameraQuality() == quality;
            qualities.push_back({text(cameraQualityLabel(quality)), checked,
                                 model.supportsCameraQuality(quality), [&model, quality] {
                                     // The checked item and a size the camera does not offer
                                     // change nothing.
                                     if (model.cameraQuality() == quality) return;
                                     if (!model.supportsCameraQuality(quality)) return;
                                     model.setCameraQuality(quality);
                                     // Support depends on quality and frame rate together, so a
                                     // new quality can leave the current rate unsupported. This
                                     // has to follow setCameraQuality() so that the new pair is
                                     // the one examined.
                                     model.reconcileCameraMode();
                                 }});
        }
        addSubmenuPicker(menu, QStringLiteral("Camera quality"), std::move(qualities));
        std::vector<PickerRow> rates;
        for (int rate : CameraRecordingSettings::kFrameRates) {
            const bool checked = model.cameraFrameRate() == rate;
            // A rate is enabled only if the camera supports it at the current quality, so the same
            // rate can be available at one quality and disabled at another.
            rates.push_back({fpsText(rate), checked, model.supportsCameraMode(model.cameraQuality(), rate),
                             [&model, rate] {
                                 if (model.cameraFrameRate() == rate) return;
                                 // Tested again because the model may have changed since the row
                                 // was built as enabled.
                                 if (!model.supportsCameraMode(model.cameraQuality(), rate)) return;
                                 model.setCameraFrameRate(rate);
                             }});
        }
        addSubmenuPicker(menu, QStringLiteral("Camera frame rate"), std::move(rates));
        // Present only while there is an issue; the text stands below the pickers for quality and
        // rate.
        if (const auto issue = model.cameraModeIssue()) addText(menu, QString::fromStdString(*issue));
        std::vector<PickerRow> codecs;
        for (CameraCodec codec : kAllCameraCodecs) {
            codecs.push_back({text(cameraCodecLabel(codec)), model.cameraCodec() == codec, true,
                              [&model, codec] { model.setCameraCodec(codec); }});
        }
        addInlinePicker(menu, std::move(codecs), QStringLiteral("Camera recording"));
        addText(menu, QStringLiteral("ProRes makes larger files. Log must come from the camera."));
        // Aligning the camera to the voice is offered only when the screen is recorded along with
        // it.
        if (mode != Mode::camera) {
            addToggle(menu, QStringLiteral("Sync camera to voice"), model.syncsCameraToVoice(),
                      [&model](bool on) { model.setSyncsCameraToVoice(on); });
        }
        addDivider(menu);
    }
    if (mode != Mode::camera) {
        addToggle(menu, QStringLiteral("System audio"), model.includeSystemAudio(),
                  [&model](bool on) { model.setIncludeSystemAudio(on); });
    }
    std::vector<PickerRow> countdowns;
    for (RecorderCountdown countdown : kAllRecorderCountdowns) {
        countdowns.push_back({QString::fromStdString(countdownLabel(countdown)),
                              model.countdown() == countdown, true,
                              [&model, countdown] { model.setCountdown(countdown); }});
    }
    addSubmenuPicker(menu, QStringLiteral("Countdown"), std::move(countdowns));
    addDivider(menu);
    addToggle(menu, QStringLiteral("Floating controls while recording"), model.showsFloatingControls(),
              [&model](bool on) { model.setShowsFloatingControls(on); });
    addDivider(menu);
    built(menu.addSection(QStringLiteral("After recording")));
    // Revealing the file replaces importing it, so both entries below are disabled while it is on.
    // Removing pauses also needs automatic transcription: with revealing off and transcription
    // off, "Transcribe automatically" can be chosen but "Remove pauses and filler words" cannot. A
    // disabled entry still shows its stored check mark.
    const bool reveals = model.revealsInFinder();
    addToggle(menu, QStringLiteral("Reveal in Finder instead of importing"), reveals,
              [&model](bool on) { model.setRevealsInFinder(on); });
    addToggle(
        menu, QStringLiteral("Transcribe automatically"), model.transcribesAutomatically(),
        [&model](bool on) { model.setTranscribesAutomatically(on); }, !reveals);
    addToggle(
        menu, QStringLiteral("Remove pauses and filler words"), model.removesPausesAutomatically(),
        [&model](bool on) { model.setRemovesPausesAutomatically(on); },
        !reveals && model.transcribesAutomatically());
}

// The menu button.

PanelMenuButton::PanelMenuButton(RecorderModel& model, int width, bool inPanel,
                                 std::function<MenuLabel()> label, std::function<void(QMenu&)> fill,
                                 QWidget* parent)
    : QAbstractButton(parent), model_(model), labelOf_(std::move(label)), fill_(std::move(fill)) {
    // Calls the member because the parameter has already been moved from. The label function runs
    // during construction, so whatever it uses must be ready by then.
    const MenuLabel now = labelOf_();
    label_ = new SettingLabel(now.icon, now.value, inPanel, this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label_);
    setFixedWidth(width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(now.value);
    menu_ = new QMenu(this);
    connect(this, &QAbstractButton::clicked, this, [this] { openMenu(); });
    // Registered last, since refresh() uses both the label and the menu.
    observer_ = model_.observeChanges([this] { refresh(); });
}

// The observer captures this button, so it has to be removed before the button goes away, or the
// next model change would call into a destroyed object.
PanelMenuButton::~PanelMenuButton() {
    model_.removeChangeObserver(observer_);
}

// Rebuilds from nothing each time, so the rows, check marks and enabled states match the model at
// this moment.
QMenu& PanelMenuButton::buildMenu() {
    clearPanelMenu(*menu_);
    fill_(*menu_);
    return *menu_;
}

void PanelMenuButton::refresh() {
    const MenuLabel now = labelOf_();
    label_->setIcon(now.icon);
    label_->setValue(now.value);
    setAccessibleName(now.value);
    // A closed menu is left alone because openMenu() builds it afresh. An open one is refilled in
    // place, so its checks follow the change.
    if (menu_->isVisible()) buildMenu();
}

void PanelMenuButton::openMenu() {
    // Filled before it is shown, so popup() can size and place it by its real contents. The point
    // is the button's lower left corner: for a height of 32 the menu opens at (0, 32) in the
    // button's coordinates.
    buildMenu();
    menu_->popup(mapToGlobal(QPoint(0, height())));
}

QSize PanelMenuButton::sizeHint() const {
    // The width is the fixed one from the constructor, so a longer value is elided instead of
    // widening the button; only the height comes from the label.
    return {width(), label_->sizeHint().height()};
}

void PanelMenuButton::paintEvent(QPaintEvent*) {
    // The SettingLabel inside draws the whole button.
}

}  // namespace kiv::recorder
