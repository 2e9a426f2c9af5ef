/*
 * Picks the windows to offer for capture, looks up applications by process, and describes what a
 * capture covers. A ContentFilter is built around either a window or a display, and its rectangle
 * and scale come from whichever of the two was set.
 */
#include "kiv/capture/shareable_content.hpp"

#include <utility>

namespace kiv::capture {

// Watches nothing: the function is dropped uncalled and the caller gets a null handle.
std::shared_ptr<void> ShareableContentProvider::watchScreens(std::function<void()>) {
    return nullptr;
}

std::optional<DesktopStill> ShareableContentProvider::desktopStill(const foundation::Rect&,
                                                                   std::chrono::milliseconds) {
    return std::nullopt;
}

// A window with no owning application counts as another program's. Either side below the minimum
// leaves a window out, while a side equal to it passes. The order of `content.windows` is kept.
std::vector<ShareableWindow> offeredWindows(const ShareableContent& content, int32_t ownProcessID) {
    std::vector<ShareableWindow> offered;
    for (const auto& window : content.windows) {
        const bool ours = window.owningApplication && window.owningApplication->processID == ownProcessID;
        if (ours) continue;
        if (window.frame.width() < kMinimumOfferedWindowSide ||
            window.frame.height() < kMinimumOfferedWindowSide)
            continue;
        offered.push_back(window);
    }
    return offered;
}

std::optional<ShareableApplication> applicationWithProcessID(const ShareableContent& content,
                                                             int32_t processID) {
    for (const auto& application : content.applications) {
        if (application.processID == processID) return application;
    }
    return std::nullopt;
}

ContentFilter ContentFilter::window(ShareableWindow window) {
    ContentFilter filter;
    filter.window_ = std::move(window);
    return filter;
}

ContentFilter ContentFilter::display(ShareableDisplay display, std::vector<ShareableApplication> excluding) {
    ContentFilter filter;
    filter.display_ = display;
    filter.excluded_ = std::move(excluding);
    return filter;
}

// A filter with neither a window nor a display gives a default rectangle, and the scale below is
// then 1.
foundation::Rect ContentFilter::contentRect() const {
    if (window_) return window_->frame.standardized();
    if (display_) return display_->frame.standardized();
    return {};
}

double ContentFilter::pointPixelScale() const {
    if (window_) return window_->pointPixelScale;
    if (display_) return display_->pointPixelScale;
    return 1;
}

}  // namespace kiv::capture
