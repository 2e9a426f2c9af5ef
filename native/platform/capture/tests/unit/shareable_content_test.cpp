/*
 * Checks how shareable windows and displays are selected and described, with hand-made values and
 * no real screen. One helper builds the windows; the tests pass them through the filter for
 * offered windows, through a fake provider that answers queries from its public fields, and
 * through content filters. The fake keeps state between calls, so its query count and last query
 * depend on the order of the calls before them.
 */
#include <gtest/gtest.h>

#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/capture/shareable_content.hpp"

namespace kiv::capture {
namespace {

using foundation::Rect;

// Without a pid the window has no owner at all, which differs from an owner whose process ID is 0.
// The corner is fixed at (10, 10), which the content filter test relies on.
ShareableWindow window(uint32_t id, double width, double height, std::optional<int32_t> pid,
                       bool onScreen = true) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = Rect::make(10, 10, width, height);
    if (pid) w.owningApplication = ShareableApplication{*pid, "App"};
    w.isOnScreen = onScreen;
    return w;
}

TEST(OfferedWindows, LeavesOutOurOwnAndTooSmallWindowsKeepingTheOrder) {
    constexpr int32_t kOwn = 100;
    ShareableContent content;
    // Both sides must be at least 80: 80 by 80 stays, while 79 or 79.9 on one side is enough to
    // drop a window.
    content.windows = {
        window(1, 80, 80, 7),               // the smallest offered
        window(2, 79, 500, 7),              // too narrow
        window(3, 500, 79.9, 7),            // too low
        window(4, 800, 600, kOwn),          // ours
        window(5, 800, 600, std::nullopt),  // no known owner: stays
        window(6, 800, 600, 0),             // owner without a process: stays
    };
    std::vector<uint32_t> ids;
    for (const auto& w : offeredWindows(content, kOwn)) ids.push_back(w.windowID);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 5, 6}));
}

TEST(FakeShareableContent, AnswersWithWhatIsShownAndFailsWhenToldTo) {
    FakeShareableContentProvider provider;
    provider.shown.displays = {{1, Rect::make(0, 0, 1512, 982), 2}, {2, Rect::make(1512, 0, 1920, 1080), 1}};
    provider.shown.windows = {window(10, 300, 200, 7), window(11, 300, 200, 7, false)};
    provider.shown.applications = {{7, "App"}, {provider.processID, "Recorder"}};

    // The default query asks for windows on screen, so window 11 is left out here and comes back
    // in the query that turns this off.
    const auto onScreen = provider.content({});
    ASSERT_TRUE(onScreen.ok());
    EXPECT_EQ(onScreen->displays, provider.shown.displays);
    ASSERT_EQ(onScreen->windows.size(), 1u);
    EXPECT_EQ(onScreen->windows[0].windowID, 10u);
    EXPECT_EQ(provider.content({.onScreenWindowsOnly = false})->windows.size(), 2u);
    EXPECT_EQ(applicationWithProcessID(*onScreen, provider.processID)->applicationName, "Recorder");
    EXPECT_FALSE(applicationWithProcessID(*onScreen, 99).has_value());

    // The content set above stays in place, which shows that a failure wins over it.
    provider.failure = foundation::Error{"The screen cannot be read."};
    const auto refused = provider.content({});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The screen cannot be read.");
    // Two answered queries and the refused one: failures count as well.
    EXPECT_EQ(provider.queryCount(), 3);
    // The latest query is the refused one, made with the defaults, so its flag is true again after
    // the query that had turned it off.
    EXPECT_FALSE(provider.lastQuery()->onScreenWindowsOnly == false);
}

TEST(ContentFilter, CoversTheWindowOrTheDisplayAtItsScale) {
    const ShareableDisplay display{3, Rect::make(1512, 0, 1920, 1080), 2};
    const auto whole = ContentFilter::display(display, {{4242, "Recorder"}});
    // The rectangle keeps the display's place on the desktop, x = 1512, and is not moved to the
    // origin.
    EXPECT_EQ(whole.contentRect(), Rect::make(1512, 0, 1920, 1080));
    EXPECT_EQ(whole.pointPixelScale(), 2);
    EXPECT_EQ(whole.excludedApplications(), (std::vector<ShareableApplication>{{4242, "Recorder"}}));

    auto w = window(8, 640, 480, 7);
    w.pointPixelScale = 2;
    const auto single = ContentFilter::window(w);
    // The size stays 640 by 480 at a scale of 2: the rectangle is not multiplied by the scale,
    // which is reported separately.
    EXPECT_EQ(single.contentRect(), Rect::make(10, 10, 640, 480));
    EXPECT_EQ(single.pointPixelScale(), 2);
    EXPECT_FALSE(single.capturedDisplay().has_value());
}

}  // namespace
}  // namespace kiv::capture
