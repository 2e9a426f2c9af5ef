// The screen area: the selector's actions, the selector and the outline kept in step with the
// model, the area offered in the source menu and the way into and out of an area.
#include <algorithm>
#include <cmath>

#include "kiv/recorder/Session/main_recorder_model.hpp"

namespace kiv::recorder {
namespace {

// Null both when nothing is selected and when the selection is not an area.
const CaptureSource::Area* areaOf(const std::optional<CaptureSource>& source) {
    return source ? source->asArea() : nullptr;
}

}  // namespace

void MainRecorderModel::connectAreaSelector() {}

void MainRecorderModel::syncArea() {}

void MainRecorderModel::chooseArea() {}

void MainRecorderModel::leaveArea() {}

// Ties an area to the display with the same identifier among the current sources and fits it to
// that display's present size. The result is empty when the display is no longer listed.
std::optional<CaptureSource> MainRecorderModel::areaSource(const RecordingArea& area) const {
    for (const CaptureSource& source : sources_) {
        const CaptureSource::Display* display = source.asDisplay();
        if (!display || display->display.displayID != area.displayID) continue;
        const foundation::Size size{display->display.width(), display->display.height()};
        return CaptureSource::area(display->display, area.fitted(size), display->excluding);
    }
    return std::nullopt;
}

// An area already selected wins over the saved one, and the settings are then not read.
std::optional<CaptureSource> MainRecorderModel::areaChoice() const {
    if (areaOf(selectedSource_)) return selectedSource_;
    const auto saved = RecordingArea::read(defaults_);
    if (!saved) return std::nullopt;
    return areaSource(*saved);
}

std::vector<CaptureSource> MainRecorderModel::listedSources() const {
    // The area is added to a copy, at the end, so sources_ itself does not gain it.
    std::vector<CaptureSource> listed = sources_;
    if (auto choice = areaChoice()) listed.push_back(std::move(*choice));
    return listed;
}

// Proposes a centred 16:9 area on the screen under the pointer. The first screen serves when the
// pointer's place is unknown or lies on no screen.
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
    // Without an identifier the area could not be matched to a display later.
    if (!screen->displayID) return std::nullopt;
    const foundation::Rect frame = screen->frame.standardized();
    const double width = frame.width();
    const double height = frame.height();
    // std::round takes halves away from zero.
    const double w = std::round(std::min(2 * width / 3, 2 * height / 3 * 16 / 9));
    // A 1920 by 1080 screen gives 1280 by 720 at 320, 180. On 3440 by 1440 the height is the
    // limit: the width is 1707, the height 960, and x rounds from 866.5 to 867.
    const double h = std::round(w * 9 / 16);
    const double x = std::round((width - w) / 2);
    const double y = std::round((height - h) / 2);
    // The origin counts from the screen's own corner, because the frame's position is never added.
    return RecordingArea{*screen->displayID, foundation::Rect::make(x, y, w, h)};
}

}  // namespace kiv::recorder
