#pragma once
// A screen without a window system: the displays, windows and screens a test puts on it, with
// scales and layouts no test machine has (several displays, scale 2), and a switch that makes
// every query fail as a refused screen-recording permission would.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/capture/shareable_content.hpp"

namespace kiv::capture {

class FakeShareableContentProvider final : public ShareableContentProvider {
  public:
    // What the screen shows. `content()` answers with it, leaving out the windows that are not on
    // screen when the query asks for on-screen windows only.
    ShareableContent shown;
    std::vector<ScreenInfo> screenList;
    int32_t processID = 4242;
    // When set, content() fails with it.
    std::optional<foundation::Error> failure;

    foundation::Result<ShareableContent> content(const ContentQuery& query) override;
    std::vector<ScreenInfo> screens() override { return screenList; }
    int32_t ownProcessID() const override { return processID; }
    // Its watches are called on the thread that calls setScreens().
    std::shared_ptr<void> watchScreens(std::function<void()> changed) override;

    // Shows another screen list and tells every live watch, as a monitor plugged in or a panel
    // moved would.
    void setScreens(std::vector<ScreenInfo> screens);

    // How many times content() was asked, and the last query.
    int queryCount() const { return queries_; }
    const std::optional<ContentQuery>& lastQuery() const { return lastQuery_; }

  private:
    int queries_ = 0;
    std::vector<std::weak_ptr<std::function<void()>>> watches_;
    std::optional<ContentQuery> lastQuery_;
};

}  // namespace kiv::capture
