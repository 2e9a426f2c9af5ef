/*
 * Answers content queries from preset values and tells screen watchers when the screen list is
 * replaced.
 */
#include "kiv/capture/fake_shareable_content.hpp"

#include <algorithm>

namespace kiv::capture {

foundation::Result<ShareableContent> FakeShareableContentProvider::content(const ContentQuery& query) {
    // Queries are counted and remembered even when a failure is returned.
    ++queries_;
    lastQuery_ = query;
    if (failure) return *failure;
    ShareableContent answer = shown;
    if (query.onScreenWindowsOnly) {
        std::erase_if(answer.windows, [](const ShareableWindow& window) { return !window.isOnScreen; });
    }
    return answer;
}

// The list keeps weak references, so the returned pointer owns the watch and dropping it ends it.
// Expired entries are cleared at the next call.
std::shared_ptr<void> FakeShareableContentProvider::watchScreens(std::function<void()> changed) {
    auto watch = std::make_shared<std::function<void()>>(std::move(changed));
    std::erase_if(watches_, [](const auto& held) { return held.expired(); });
    watches_.push_back(watch);
    return watch;
}

void FakeShareableContentProvider::setScreens(std::vector<ScreenInfo> screens) {
    screenList = std::move(screens);
    // A watch may drop itself or another one while it is told.
    const auto watches = watches_;
    for (const auto& held : watches) {
        if (const auto watch = held.lock()) (*watch)();
    }
}

}  // namespace kiv::capture
