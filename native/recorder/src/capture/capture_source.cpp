/*
 * Describes what a recording captures, a display, a window or an area of a display, and derives
 * its identifier, shown name and content filter. The factories build one of the three kinds, and
 * the other methods branch on that kind. shareableSources() lists the displays and windows on
 * offer, leaving our own application out of display captures. excludingOwnApplication() does the
 * same for a source that already exists.
 */
#include "kiv/recorder/capture/capture_source.hpp"

#include <cmath>
#include <limits>

#include "kiv/recorder/capture/screen_quality.hpp"

namespace kiv::recorder {
namespace {

// Truncation toward zero. Areas are kept inside their display, so real values are small; the
// clamp only keeps absurd ones from being undefined behaviour.
int64_t truncated(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kLimit = 0x1p62;
    // The limit of 2^62 is exactly representable as a double and lies well inside int64_t, so the
    // cast is defined on both sides of it.
    if (value >= kLimit) return static_cast<int64_t>(kLimit);
    if (value <= -kLimit) return -static_cast<int64_t>(kLimit);
    return static_cast<int64_t>(value);
}

std::vector<capture::ShareableApplication> excludedBy(
    const std::optional<capture::ShareableApplication>& excluding) {
    if (!excluding) return {};
    return {*excluding};
}

}  // namespace

CaptureSource CaptureSource::display(capture::ShareableDisplay display,
                                     std::optional<capture::ShareableApplication> excluding) {
    return CaptureSource(Display{display, std::move(excluding)});
}

CaptureSource CaptureSource::window(capture::ShareableWindow window) {
    return CaptureSource(Window{std::move(window)});
}

CaptureSource CaptureSource::area(capture::ShareableDisplay display, RecordingArea area,
                                  std::optional<capture::ShareableApplication> excluding) {
    return CaptureSource(Area{display, area, std::move(excluding)});
}

// The identifier does not include the excluded application, so excludingOwnApplication() leaves it
// unchanged. Area coordinates lose their fraction: a rect at 10.9, 20.2 of size 300.5 by 200 on
// display 1 gives "area:1:10,20,300,200", and areas that differ only in fractions share an
// identifier.
std::string CaptureSource::id() const {
    if (const Display* source = asDisplay()) return "display:" + std::to_string(source->display.displayID);
    if (const Window* source = asWindow()) return "window:" + std::to_string(source->window.windowID);
    const Area& source = std::get<Area>(kind_);
    const foundation::Rect rect = source.area.rect.standardized();
    return "area:" + std::to_string(source.area.displayID) + ":" + std::to_string(truncated(rect.origin.x)) +
           "," + std::to_string(truncated(rect.origin.y)) + "," + std::to_string(truncated(rect.size.width)) +
           "," + std::to_string(truncated(rect.size.height));
}

std::string CaptureSource::name(std::span<const capture::ScreenInfo> screens) const {
    if (const Display* source = asDisplay()) {
        for (const auto& screen : screens) {
            if (screen.displayID == source->display.displayID) return screen.localizedName;
        }
        // Reached when the display is not among the given screens, for instance because the list
        // is empty.
        return "Display";
    }
    if (const Window* source = asWindow()) {
        const auto& window = source->window;
        // An owner the window system knows only by its process has no name to show.
        std::string name = window.owningApplication && !window.owningApplication->applicationName.empty()
                               ? window.owningApplication->applicationName
                               : "Window";
        if (window.title && !window.title->empty()) name += " \u2014 " + *window.title;
        return name;
    }
    const Area& source = std::get<Area>(kind_);
    // The rect is in points while the name shows pixels: 300.5 by 200 points at scale 2 is 601 by
    // 400, shown as 600 × 400 once made even.
    const double scale = filter().pointPixelScale();
    // Within the largest double: never scaled down, only floored, made even and at least 2.
    constexpr double kUnbounded = std::numeric_limits<double>::max();
    const RecordingSize pixels = recordingSize(
        {source.area.rect.width() * scale, source.area.rect.height() * scale}, {kUnbounded, kUnbounded});
    return "Area " + std::to_string(pixels.width) + " \u00d7 " + std::to_string(pixels.height);
}

capture::ContentFilter CaptureSource::filter() const {
    if (const Window* source = asWindow()) return capture::ContentFilter::window(source->window);
    if (const Display* source = asDisplay()) {
        return capture::ContentFilter::display(source->display, excludedBy(source->excluding));
    }
    const Area& source = std::get<Area>(kind_);
    // The filter covers the whole display; the area's rect is not part of it, so whoever captures
    // an area has to apply the rect separately.
    return capture::ContentFilter::display(source.display, excludedBy(source.excluding));
}

// Returns a new source and leaves this one as it was. If the content cannot be read or our
// application is not in it, the result is an unchanged copy, so an earlier exclusion survives; if
// it is found, it replaces that exclusion.
CaptureSource CaptureSource::excludingOwnApplication(capture::ShareableContentProvider& provider) const {
    const int32_t ownProcessID = provider.ownProcessID();
    if (asWindow()) return *this;
    // Off-screen windows count too, so our application is found while its panel is hidden.
    const auto content = provider.content({.onScreenWindowsOnly = false});
    if (!content) return *this;
    const auto own = capture::applicationWithProcessID(*content, ownProcessID);
    if (!own) return *this;
    if (const Display* source = asDisplay()) return display(source->display, own);
    const Area& source = std::get<Area>(kind_);
    return area(source.display, source.area, own);
}

std::vector<CaptureSource> shareableSources(const capture::ShareableContent& content, int32_t ownProcessID) {
    // When our process is not in the content this is empty, and the displays are offered without
    // an exclusion.
    const auto own = capture::applicationWithProcessID(content, ownProcessID);
    std::vector<CaptureSource> sources;
    for (const auto& display : content.displays) sources.push_back(CaptureSource::display(display, own));
    for (auto& window : capture::offeredWindows(content, ownProcessID)) {
        sources.push_back(CaptureSource::window(std::move(window)));
    }
    return sources;
}

}  // namespace kiv::recorder
