#pragma once
// The setup row's drop-down menus (source, camera, microphone, quality) and the start-up panel's
// camera menu: what each label shows and what each menu lists, built from the model each time the
// menu opens. Pickers are checkable actions, exclusive within their group; the inline ones sit in
// the menu itself, the others in a submenu. Choosing an item writes through the model's setters so
// that the model's own reactions run; the model's asynchronous operations are started on the main
// loop and not awaited. Main thread.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QString>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/ui/task.hpp"

class QMenu;

namespace kiv::recorder {

class SettingLabel;

// What a menu's SettingLabel shows.
struct MenuLabel {
    std::string icon;
    QString value;
    bool operator==(const MenuLabel&) const = default;
};

struct RecorderViewMenus {
    static constexpr int kSourceMenuWidth = 126;
    static constexpr int kCameraMenuWidth = 126;
    static constexpr int kMicrophoneMenuWidth = 126;
    static constexpr int kPanelMicrophoneMenuWidth = 210;
    static constexpr int kQualityMenuWidth = 140;
    static constexpr int kStartupCameraMenuWidth = 210;
    static constexpr int kAreaButtonSize = 30;

    // Source menu. `screens` name the displays.
    static MenuLabel sourceLabel(const RecorderModel& model, std::span<const capture::ScreenInfo> screens);
    static void fillSourceMenu(QMenu& menu, RecorderModel& model,
                               std::span<const capture::ScreenInfo> screens);
    // The area button's resting fill.
    static double areaButtonRest(const RecorderModel& model);

    // Camera menu. Without camera access the setup row shows the "Enable camera" button instead.
    static bool cameraAccessGranted(RecorderModel& model);
    static MenuLabel cameraLabel(const RecorderModel& model);
    // `openDelay` opens the camera delay sheet.
    static void fillCameraMenu(QMenu& menu, RecorderModel& model, std::function<void()> openDelay);
    // The "Enable camera" button's action: asks for access, then `syncCameraWindow`.
    static void enableCamera(RecorderModel& model, std::function<void()> syncCameraWindow);
    // Puts the selected camera's capture report on the clipboard as plain text; a failure goes to
    // the model's error and leaves the clipboard alone; without a camera it does nothing.
    static ui::Task<> copyCameraCaptureReport(RecorderModel& model);

    // The start-up panel's camera menu.
    static MenuLabel startupCameraLabel(const RecorderModel& model);
    static void fillStartupCameraMenu(QMenu& menu, RecorderModel& model);

    static MenuLabel microphoneLabel(RecorderModel& model);
    static void fillMicrophoneMenu(QMenu& menu, RecorderModel& model);

    static MenuLabel qualityLabel(const RecorderModel& model);
    static void fillQualityMenu(QMenu& menu, RecorderModel& model);
};

// Empties a menu built by one of the fills. The actions go later, so an action may empty the menu
// it was chosen from.
void clearPanelMenu(QMenu& menu);

// A setting menu's button: a SettingLabel of a fixed width that opens its menu, built by `fill`
// when it opens and built again on each change of the model while it is open. `label` is read on
// each change of the model.
class PanelMenuButton : public QAbstractButton {
  public:
    PanelMenuButton(RecorderModel& model, int width, bool inPanel, std::function<MenuLabel()> label,
                    std::function<void(QMenu&)> fill, QWidget* parent = nullptr);
    ~PanelMenuButton() override;

    SettingLabel& settingLabel() const { return *label_; }
    // The menu, built as if it had just opened (without showing it).
    QMenu& buildMenu();
    QMenu* menu() const { return menu_; }
    void refresh();

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void openMenu();

    RecorderModel& model_;
    std::function<MenuLabel()> labelOf_;
    std::function<void(QMenu&)> fill_;
    SettingLabel* label_ = nullptr;
    QMenu* menu_ = nullptr;
    RecorderModel::ChangeObserverID observer_ = 0;
};

}  // namespace kiv::recorder
