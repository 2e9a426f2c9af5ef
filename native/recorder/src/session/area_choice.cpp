// The screen area: the picker's actions, the picker and the outline kept in step with the model, the
// area offered in the source menu and the way into and out of an area.
#include "kiv/recorder/session/area_choice.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kiv/capture/pointer.hpp"
#include "kiv/foundation/settings.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {
namespace {

const CaptureSource::Area* areaOf(const std::optional<CaptureSource>& source) {
    return source ? source->asArea() : nullptr;
}

}  // namespace

// self_ is a shared cell holding this object's address. The picker's actions keep weak references
// to it instead of a bare pointer.
AreaChoice::AreaChoice(RecorderModel& model, foundation::SettingsStore& defaults,
                       capture::ShareableContentProvider* screens, capture::PointerSource* pointer,
                       std::unique_ptr<AreaPickerView> picker, std::unique_ptr<AreaOutlineView> outline)
    : model_(model),
      defaults_(defaults),
      screens_(screens),
      pointer_(pointer),
      picker_(std::move(picker)),
      outline_(std::move(outline)),
      self_(std::make_shared<AreaChoice*>(this)) {}

// Emptying the cell matters for an action that has already locked it: the cell then outlives this
// object, and the null tells that the object is gone.
AreaChoice::~AreaChoice() {
    *self_ = nullptr;
}

void AreaChoice::connectPicker() {
    AreaPickerView::Actions actions;
    // The picker may outlive the model: each action does nothing once the model is gone.
    actions.commit = [self = std::weak_ptr(self_)](const RecordingArea& committed) {
        const auto held = self.lock();
        if (!held || !*held) return;
        AreaChoice& area = **held;
        // An area that yields no source is dropped before the save, so the stored area stays as it
        // was.
        std::optional<CaptureSource> source = area.model_.areaSource(committed);
        if (!source) return;
        // The area as drawn: fitting it again to a display of another size later starts from it.
        committed.save(area.defaults_);
        area.model_.setSelectedSource(std::move(source));
    };
    actions.leave = [self = std::weak_ptr(self_)] {
        const auto held = self.lock();
        if (held && *held) (*held)->model_.leaveArea();
    };
    actions.record = [self = std::weak_ptr(self_)] {
        // The cell is checked inside the task, at the time it runs, and not at the click. Holding
        // it keeps the cell alive during the wait, but not the AreaChoice.
        ui::startTask([self]() -> ui::Task<> {
            const auto held = self.lock();
            if (!held || !*held) co_return;
            co_await (*held)->model_.start();
        });
    };
    actions.screensChanged = [self = std::weak_ptr(self_)] {
        ui::startTask([self]() -> ui::Task<> {
            const auto held = self.lock();
            if (!held || !*held) co_return;
            co_await (*held)->model_.refresh();
        });
    };
    picker_->setActions(std::move(actions));
}

// Derives both views from the model alone, so it can be called after any change. The picker and
// the outline are not shown together: the picker belongs to the set-up, the outline to the phases
// after it.
void AreaChoice::sync() {
    using Mode = RecorderModel::Mode;
    using Phase = RecorderModel::Phase;
    const CaptureSource::Area* area = areaOf(model_.selectedSource());
    const auto hideOutline = [this] { outline_->show(std::nullopt); };
    if (model_.mode() == Mode::camera || model_.phase() == Phase::finalizing || !area) {
        picker_->hide();
        hideOutline();
        return;
    }
    if (model_.showsSetup()) {
        hideOutline();
        // The count-in shows the area it will record, without letting it change.
        picker_->show(area->area, model_.phase() == Phase::idle);
        return;
    }
    picker_->hide();
    outline_->show(area->area);
}

// Enters area mode with the first that works: the saved area, then a starting area near the
// pointer. If neither yields a source, the selection stays.
void AreaChoice::choose() {
    if (areaOf(model_.selectedSource())) {
        picker_->bringForward();
        return;
    }
    std::optional<CaptureSource> picked;
    if (const auto saved = RecordingArea::read(defaults_)) picked = model_.areaSource(*saved);
    if (!picked) {
        if (const auto starting = startingArea()) picked = model_.areaSource(*starting);
    }
    if (!picked) return;
    // Saved before the move below empties picked. This is the area as the source holds it, whereas
    // a commit saves it as drawn.
    picked->asArea()->area.save(defaults_);
    model_.setSelectedSource(std::move(picked));
}

// Goes back to the source used before the area, then to the whole display the area lies on, then
// to the first source listed. With no sources at all the selection is cleared.
void AreaChoice::leave() {
    const CaptureSource::Area* area = areaOf(model_.selectedSource());
    if (!area) return;
    const std::vector<CaptureSource>& sources = model_.sources();
    // Returns a copy, so the result does not depend on the model's list when the selection
    // changes.
    const auto find = [&sources](const auto& matches) -> std::optional<CaptureSource> {
        const auto found = std::find_if(sources.begin(), sources.end(), matches);
        if (found == sources.end()) return std::nullopt;
        return *found;
    };
    std::optional<CaptureSource> next;
    if (const auto& before = sourceBeforeArea_) {
        // Matched by id: a refresh since then has built the source anew.
        next = find([id = before->id()](const CaptureSource& source) { return source.id() == id; });
    }
    if (!next) {
        next = find([displayID = area->display.displayID](const CaptureSource& source) {
            const CaptureSource::Display* display = source.asDisplay();
            return display && display->display.displayID == displayID;
        });
    }
    if (!next && !sources.empty()) next = sources.front();
    model_.setSelectedSource(std::move(next));
}

// Looks for the area's display among the current sources and fits the area to its present size,
// keeping what that display source excludes. If the display is not listed there is no source.
std::optional<CaptureSource> AreaChoice::sourceFor(const RecordingArea& area) const {
    for (const CaptureSource& source : model_.sources()) {
        const CaptureSource::Display* display = source.asDisplay();
        if (!display || display->display.displayID != area.displayID) continue;
        const foundation::Size size{display->display.width(), display->display.height()};
        return CaptureSource::area(display->display, area.fitted(size), display->excluding);
    }
    return std::nullopt;
}

// The selected area comes before the saved one, so the menu offers what is in use now.
std::optional<CaptureSource> AreaChoice::choice() const {
    if (areaOf(model_.selectedSource())) return model_.selectedSource();
    const auto saved = RecordingArea::read(defaults_);
    if (!saved) return std::nullopt;
    return model_.areaSource(*saved);
}

std::vector<CaptureSource> AreaChoice::listedSources() const {
    std::vector<CaptureSource> listed = model_.sources();
    if (auto offered = choice()) listed.push_back(std::move(*offered));
    return listed;
}

// Proposes a centred 16:9 area on the screen under the pointer, or on the first screen if the
// pointer is unknown or over none. Without a display id there is no area, since an area must name
// its display.
std::optional<RecordingArea> AreaChoice::startingArea() const {
    if (!screens_ || !pointer_) return std::nullopt;
    const std::vector<capture::ScreenInfo> screens = screens_->screens();
    if (screens.empty()) return std::nullopt;
    const auto pointer = pointer_->current();
    const capture::ScreenInfo* screen = &screens.front();  // the main screen
    if (pointer) {
        const foundation::Point at{pointer->location.x, pointer->location.y};
        const auto under =
            std::find_if(screens.begin(), screens.end(), [&](const capture::ScreenInfo& candidate) {
                return candidate.frame.standardized().contains(at);
            });
        if (under != screens.end()) screen = &*under;
    }
    if (!screen->displayID) return std::nullopt;
    const foundation::Rect frame = screen->frame.standardized();
    // The width is two thirds of the screen's, or less if the height would then pass two thirds.
    // On 1920 by 1080 both limits give 1280, so the area is 1280 by 720 at (320, 180). On 1080 by
    // 1920 the width limits it to 720 by 405 at (180, 758).
    const double width = frame.width();
    const double height = frame.height();
    // std::round takes halves away from zero.
    const double w = std::round(std::min(2 * width / 3, 2 * height / 3 * 16 / 9));
    const double h = std::round(w * 9 / 16);
    // The position is relative to the display, so the frame's own origin is not added.
    const double x = std::round((width - w) / 2);
    const double y = std::round((height - h) / 2);
    return RecordingArea{*screen->displayID, foundation::Rect::make(x, y, w, h)};
}

// Runs after the selection has changed, with the previous one passed in. Clearing the selection
// leaves both the setting and the remembered source alone.
void AreaChoice::sourceSelected(std::optional<CaptureSource> old) {
    const std::optional<CaptureSource>& selected = model_.selectedSource();
    if (!selected) return;
    const bool wasArea = areaOf(old) != nullptr;
    const bool isArea = selected->asArea() != nullptr;
    // The write's result is of no consequence: the choice only seeds the next start.
    (void)defaults_.set("recorder.recordsArea", foundation::SettingValue{isArea});
    // Remembered only on the way in from something other than an area. Moving or resizing an area
    // also selects a new source, and must not replace the one that leave goes back to.
    if (isArea && !wasArea) sourceBeforeArea_ = std::move(old);
}

}  // namespace kiv::recorder
