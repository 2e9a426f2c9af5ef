#pragma once
// The area editor on screen: one frameless selection window over every screen, each holding an
// AreaSelectionView, all sharing one AreaSelectionState. The selector also takes the keys (Return
// records, Escape gives up the area, the arrows nudge it), follows changes of the screen
// arrangement and reports everything to the model through its actions.
//
// The windows are translucent where a compositing manager shows the desktop through them; where none
// runs, each shows a still of the desktop beneath (without the recorder's own windows), taken as it
// opens, under its dim. The windows are flagged to be left out of screen captures; the model hides
// the selector while a take records.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QWidget>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/panel/area_selection_view.hpp"
#include "kiv/recorder/session/recorder_views.hpp"

class QKeyEvent;

namespace kiv::ui {
class ScreenChanges;
}

namespace kiv::recorder {

// The recorder panel's window, whose keys the selector takes as well.
inline constexpr const char* kRecorderWindowTitle = "Screen Recorder";

// One screen's selection window: covers the screen's frame above ordinary windows, shows without
// taking the focus, and takes it when the selector makes it the key window.
class AreaSelectionWindow : public QWidget {
  public:
    AreaSelectionWindow(const capture::ScreenInfo& screen, uint32_t displayID,
                        std::shared_ptr<AreaSelectionState> state);

    uint32_t displayID() const { return displayID_; }
    AreaSelectionView* view() const { return view_; }
    // The screen's frame the window covers, in points of the global display space.
    const foundation::Rect& screenFrame() const { return screenFrame_; }

  private:
    uint32_t displayID_;
    foundation::Rect screenFrame_;
    AreaSelectionView* view_;
};

struct AreaNudge {
    // How far an arrow key moves the area (y down): 1 point, 10 when faster; none for other keys.
    static std::optional<foundation::Point> offset(int key, bool faster);
};

class AreaSelector final : public AreaPickerView {
  public:
    // Reads the screens from `screens`, which must outlive the selector.
    explicit AreaSelector(capture::ShareableContentProvider& screens);
    ~AreaSelector();
    AreaSelector(const AreaSelector&) = delete;
    AreaSelector& operator=(const AreaSelector&) = delete;

    // Called on the main thread.
    Actions actions;

    void setActions(Actions installed) override { actions = std::move(installed); }
    // Shows the area, editable or read-only (the count-in), building the windows when hidden. A drag
    // under way keeps its area. Becoming editable activates the application and makes the area's
    // screen window key.
    void show(const RecordingArea& area, bool editable) override;
    // Removes the windows and stops listening; the area and the editable flag stay.
    void hide() override;
    // Makes key the window of the shown area's screen.
    void bringForward() override;

    const std::shared_ptr<AreaSelectionState>& state() const { return state_; }
    // One per screen with a display identifier, in the screens' order; empty while hidden.
    const std::vector<AreaSelectionWindow*>& windows() const { return windows_; }
    // Activates the application and makes key the window of `displayID`'s screen, else the first.
    void makeKey(std::optional<uint32_t> displayID);

    // A key press that reached `window`; true when the selector took it.
    bool handleKey(const QKeyEvent& event, const QWidget* window);

  private:
    class KeyMonitor;

    void build();
    void listen();
    void screensChanged();
    void dropWindows();
    // Gives the window a still of the desktop beneath it where no compositing manager shows it,
    // taken on the stills' thread; takes it away where one does.
    void showDesktopBeneath(AreaSelectionWindow& window);

    capture::ShareableContentProvider& screens_;
    std::shared_ptr<AreaSelectionState> state_ = std::make_shared<AreaSelectionState>();
    std::vector<AreaSelectionWindow*> windows_;
    std::unique_ptr<KeyMonitor> keyMonitor_;
    std::unique_ptr<ui::ScreenChanges> screenObserver_;
    // Takes the stills of the desktop, made with the first.
    std::unique_ptr<foundation::SerialQueue> stills_;
    // Callbacks reach the selector through this, and do nothing once it is gone.
    std::shared_ptr<AreaSelector*> self_ = std::make_shared<AreaSelector*>(this);
};

}  // namespace kiv::recorder
