#pragma once
// The screen area of the recorder's model: the way into and out of an area, the area offered beside
// the listed sources, and the picker and the outline kept in step with the model. The model owns it
// and reaches it through its own operations; it reads and sets the model's published values like
// any view. Main thread.
#include <memory>
#include <optional>
#include <vector>

#include "kiv/recorder/capture/capture_source.hpp"
#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/recorder/session/recorder_views.hpp"

namespace kiv::foundation {
class SettingsStore;
}
namespace kiv::capture {
class PointerSource;
}

namespace kiv::recorder {

class RecorderModel;

class AreaChoice {
  public:
    // `screens` and `pointer` place a first area; without either none is offered. Every reference
    // outlives the part.
    AreaChoice(RecorderModel& model, foundation::SettingsStore& defaults,
               capture::ShareableContentProvider* screens, capture::PointerSource* pointer,
               std::unique_ptr<AreaPickerView> picker, std::unique_ptr<AreaOutlineView> outline);
    ~AreaChoice();
    AreaChoice(const AreaChoice&) = delete;
    AreaChoice& operator=(const AreaChoice&) = delete;

    AreaPickerView& picker() { return *picker_; }
    AreaOutlineView& outline() { return *outline_; }

    // Hands the picker the model's own actions.
    void connectPicker();
    // Brings the picker and the outline in line with the model.
    void sync();
    // Selects the saved area, else a first one; an area selected already is brought forward.
    void choose();
    // Selects the source chosen before the area, else the area's display, else the first source.
    void leave();
    // The area on its listed display, fitted to the display's size; none when it is not listed.
    std::optional<CaptureSource> sourceFor(const RecordingArea& area) const;
    // The area offered besides the listed sources: the selected area, else the saved one when its
    // display is listed.
    std::optional<CaptureSource> choice() const;
    // The model's sources, then `choice()`.
    std::vector<CaptureSource> listedSources() const;
    // A first area for the screen under the pointer (the main screen when the pointer is on none):
    // two thirds of the screen at 16:9, centred. None without a screen with a display identifier.
    std::optional<RecordingArea> startingArea() const;

    // The model's selected source was `old` before its last store: the choice of an area is saved
    // for the next start, and the source left for an area is remembered.
    void sourceSelected(std::optional<CaptureSource> old);
    // The source chosen before the user switched to a screen area.
    std::optional<CaptureSource>& sourceBeforeArea() { return sourceBeforeArea_; }

  private:
    RecorderModel& model_;
    foundation::SettingsStore& defaults_;
    capture::ShareableContentProvider* screens_;
    capture::PointerSource* pointer_;
    std::unique_ptr<AreaPickerView> picker_;
    std::unique_ptr<AreaOutlineView> outline_;
    std::optional<CaptureSource> sourceBeforeArea_;
    // The picker may outlive the part: its actions hold this weakly and do nothing once it is gone.
    std::shared_ptr<AreaChoice*> self_;
};

}  // namespace kiv::recorder
