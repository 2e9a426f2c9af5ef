// The screen area: the picker's actions, the picker and the outline kept in step with the model, the
// area offered in the source menu and the way into and out of an area.
#include <algorithm>
#include <cmath>

#include "kiv/recorder/session/main_recorder_model.hpp"

namespace kiv::recorder {
namespace {

// Gives nullptr both for no selection and for a source of another kind, so callers need a single
// test.
const CaptureSource::Area* areaOf(const std::optional<CaptureSource>& source) {
    return source ? source->asArea() : nullptr;
}

}  // namespace

void MainRecorderModel::connectAreaPicker() {
    AreaPickerView::Actions actions;
    // The picker may outlive the model: each action does nothing once the model is gone.
    actions.commit = [alive = std::weak_ptr(alive_)](const RecordingArea& committed) {
        const auto held = alive.lock();
        if (!held || !held->model) return;
        MainRecorderModel& model = *held->model;
        std::optional<CaptureSource> source = model.areaSource(committed);
        // An area whose display is not among the sources is dropped, neither saved nor selected.
        if (!source) return;
        // The area as drawn: fitting it again to a display of another size later starts from it.
        committed.save(model.defaults_);
        model.setSelectedSource(std::move(source));
    };
    actions.leave = [alive = std::weak_ptr(alive_)] {
        const auto held = alive.lock();
        if (held && held->model) held->model->leaveArea();
    };
    actions.record = [alive = std::weak_ptr(alive_)] {
        ui::startTask([alive]() -> ui::Task<> {
            // Locked inside the task, so the model is looked up when the task runs and the shared
            // record stays held in the coroutine while start() is awaited.
            const auto held = alive.lock();
            if (!held || !held->model) co_return;
            co_await held->model->start();
        });
    };
    actions.screensChanged = [alive = std::weak_ptr(alive_)] {
        ui::startTask([alive] { return runRefresh(alive); });
    };
    areaPickerView().setActions(std::move(actions));
}

// Shows at most one of the two views: the picker during setup, the outline after it. Camera-only
// mode, finalizing and a source that is not an area hide both.
void MainRecorderModel::syncArea() {
    const CaptureSource::Area* area = areaOf(selectedSource_);
    const auto hideOutline = [this] { areaOutlineView().show(std::nullopt); };
    if (mode_ == Mode::camera || phase_ == Phase::finalizing || !area) {
        areaPickerView().hide();
        hideOutline();
        return;
    }
    if (showsSetup()) {
        hideOutline();
        // The count-in shows the area it will record, without letting it change.
        areaPickerView().show(area->area, phase_ == Phase::idle);
        return;
    }
    areaPickerView().hide();
    areaOutlineView().show(area->area);
}

// Raises the picker if an area is already selected. Otherwise tries the saved area, then the
// starting area, and changes nothing if neither lies on a listed display.
void MainRecorderModel::chooseArea() {
    if (areaOf(selectedSource_)) {
        areaPickerView().bringForward();
        return;
    }
    std::optional<CaptureSource> picked;
    if (const auto saved = RecordingArea::read(defaults_)) picked = areaSource(*saved);
    if (!picked) {
        if (const auto starting = startingArea()) picked = areaSource(*starting);
    }
    if (!picked) return;
    // Saves the area after fitting, whereas the commit action saves it as drawn.
    picked->asArea()->area.save(defaults_);
    setSelectedSource(std::move(picked));
}

// Chooses what replaces the area, in this order: the source selected before it, the display it lay
// on, the first listed source. With no sources at all the selection is cleared.
void MainRecorderModel::leaveArea() {
    const CaptureSource::Area* area = areaOf(selectedSource_);
    if (!area) return;
    // Returns a copy, so the choice does not point into sources_.
    const auto find = [this](const auto& matches) -> std::optional<CaptureSource> {
        const auto found = std::find_if(sources_.begin(), sources_.end(), matches);
        if (found == sources_.end()) return std::nullopt;
        return *found;
    };
    std::optional<CaptureSource> next;
    if (const auto& before = kept_.sourceBeforeArea) {
        // Matched by id: a refresh since then has built the source anew.
        next = find([id = before->id()](const CaptureSource& source) { return source.id() == id; });
    }
    if (!next) {
        next = find([displayID = area->display.displayID](const CaptureSource& source) {
            const CaptureSource::Display* display = source.asDisplay();
            return display && display->display.displayID == displayID;
        });
    }
    if (!next && !sources_.empty()) next = sources_.front();
    setSelectedSource(std::move(next));
}

// Rebuilds a source from an area by finding its display among the sources, fitting the area to
// that display's present size and taking over the display's exclusions. Gives nullopt if the
// display is not listed.
std::optional<CaptureSource> MainRecorderModel::areaSource(const RecordingArea& area) const {
    for (const CaptureSource& source : sources_) {
        const CaptureSource::Display* display = source.asDisplay();
        if (!display || display->display.displayID != area.displayID) continue;
        const foundation::Size size{display->display.width(), display->display.height()};
        return CaptureSource::area(display->display, area.fitted(size), display->excluding);
    }
    return std::nullopt;
}

// The selected area goes before the saved one, which is offered if its display is listed.
std::optional<CaptureSource> MainRecorderModel::areaChoice() const {
    if (areaOf(selectedSource_)) return selectedSource_;
    const auto saved = RecordingArea::read(defaults_);
    if (!saved) return std::nullopt;
    return areaSource(*saved);
}

// The area comes last in a copy; sources_ itself stays free of areas added here.
std::vector<CaptureSource> MainRecorderModel::listedSources() const {
    std::vector<CaptureSource> listed = sources_;
    if (auto choice = areaChoice()) listed.push_back(std::move(*choice));
    return listed;
}

// Proposes a centred 16:9 area on the screen under the pointer, or on the first screen if the
// pointer is unknown or lies on none of them.
std::optional<RecordingArea> MainRecorderModel::startingArea() const {
    if (!services_.screens || !services_.pointer) return std::nullopt;
    const std::vector<capture::ScreenInfo> screens = services_.screens->screens();
    if (screens.empty()) return std::nullopt;
    const auto pointer = services_.pointer->current();
    const capture::ScreenInfo* screen = &screens.front();  // the main screen
    if (pointer) {
        const foundation::Point at{pointer->location.x, pointer->location.y};
        const auto under =
            std::find_if(screens.begin(), screens.end(), [&](const capture::ScreenInfo& candidate) {
                return candidate.frame.standardized().contains(at);
            });
        if (under != screens.end()) screen = &*under;
    }
    // Without a display id the area could not be matched to a source.
    if (!screen->displayID) return std::nullopt;
    const foundation::Rect frame = screen->frame.standardized();
    // The area takes two thirds of the width or of the height, whichever gives the smaller 16:9
    // box. For 1600 by 1200 the candidates are 1066.7 and 1422.2, so w is 1067, h is 600, x is 267
    // (from 266.5) and y is 300.
    const double width = frame.width();
    const double height = frame.height();
    // std::round takes halves away from zero.
    const double w = std::round(std::min(2 * width / 3, 2 * height / 3 * 16 / 9));
    const double h = std::round(w * 9 / 16);
    const double x = std::round((width - w) / 2);
    const double y = std::round((height - h) / 2);
    // The origin is relative to the screen: the frame's own position is not added.
    return RecordingArea{*screen->displayID, foundation::Rect::make(x, y, w, h)};
}

}  // namespace kiv::recorder
