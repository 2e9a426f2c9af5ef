#include "kiv/capture/fake_shareable_content.hpp"

#include <algorithm>

namespace kiv::capture {

foundation::Result<ShareableContent> FakeShareableContentProvider::content(const ContentQuery& query) {
    ++queries_;
    lastQuery_ = query;
    if (failure) return *failure;
    ShareableContent answer = shown;
    if (query.onScreenWindowsOnly) {
        std::erase_if(answer.windows, [](const ShareableWindow& window) { return !window.isOnScreen; });
    }
    return answer;
}

}  // namespace kiv::capture
