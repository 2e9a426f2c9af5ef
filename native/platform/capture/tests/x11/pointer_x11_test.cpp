// The X11 pointer and its global button monitor on the virtual display, driven by xdotool (XTest).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/capture/pointer.hpp"
#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::capture {
namespace {

class Received {
  public:
    void add(const PointerEvent& event) {
        std::lock_guard guard(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    // Waits until `count` events came (or 3 s passed) and returns them all.
    std::vector<PointerEvent> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(3), [&] { return events_.size() >= count; });
        return events_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<PointerEvent> events_;
};

using Bracket = testsupport::HostTimeBracket;
using testsupport::runXdotool;

// The server stamps events in whole milliseconds, so a stamp may fall up to a millisecond before the
// moment it marks.
constexpr double kStampSlack = 0.002;

void expectWithin(const PointerEvent& event, const Bracket& bracket) {
    EXPECT_GE(event.hostSeconds, bracket.before - kStampSlack);
    EXPECT_LE(event.hostSeconds, bracket.after);
}

TEST(X11Pointer, MonitorReportsButtonsAndDragsButNotTheWheelOrPlainMotion) {
    X11PointerSource source;
    Received received;
    const auto monitor = source.monitor([&](const PointerEvent& event) { received.add(event); });
    ASSERT_TRUE(monitor) << "no XInput2 on the display";

    runXdotool({"mousemove", "200", "150"});
    const auto rest = source.current();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->location, (PointerLocation{200, 150}));
    EXPECT_FALSE(rest->leftPressed);

    const Bracket leftDown = runXdotool({"mousedown", "1"});
    auto events = received.waitFor(1);
    ASSERT_EQ(events.size(), 1u) << "plain motion gave an event, or the press none";
    EXPECT_EQ(events[0].kind, PointerEventKind::down);
    EXPECT_EQ(events[0].button, 0);
    EXPECT_EQ(events[0].location, (PointerLocation{200, 150}));
    expectWithin(events[0], leftDown);
    EXPECT_TRUE(source.current()->leftPressed);

    // xdotool's absolute move warps the pointer, which no device reports; a relative move goes
    // through the test device as a mouse's motion does.
    const Bracket drag = runXdotool({"mousemove_relative", "--", "40", "20"});
    events = received.waitFor(2);
    ASSERT_GE(events.size(), 2u);
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, PointerEventKind::drag);
        EXPECT_EQ(events[i].button, 0);
        expectWithin(events[i], drag);
    }
    const size_t afterDrag = events.size();

    const Bracket leftUp = runXdotool({"mouseup", "1"});
    events = received.waitFor(afterDrag + 1);
    ASSERT_EQ(events.size(), afterDrag + 1);
    EXPECT_EQ(events.back().kind, PointerEventKind::up);
    EXPECT_EQ(events.back().button, 0);
    EXPECT_EQ(events.back().location, (PointerLocation{240, 170}));
    expectWithin(events.back(), leftUp);

    const Bracket right = runXdotool({"click", "3"});
    events = received.waitFor(afterDrag + 3);
    ASSERT_EQ(events.size(), afterDrag + 3);
    EXPECT_EQ(events[afterDrag + 1].kind, PointerEventKind::down);
    EXPECT_EQ(events[afterDrag + 1].button, 1);
    EXPECT_EQ(events[afterDrag + 2].kind, PointerEventKind::up);
    EXPECT_EQ(events[afterDrag + 2].button, 1);
    expectWithin(events[afterDrag + 1], right);
    expectWithin(events[afterDrag + 2], right);

    // A wheel turn, then the middle button: the next events are the middle button's.
    runXdotool({"click", "4"});
    runXdotool({"mousemove_relative", "--", "10", "10"});
    runXdotool({"click", "2"});
    events = received.waitFor(afterDrag + 5);
    ASSERT_EQ(events.size(), afterDrag + 5);
    EXPECT_EQ(events[afterDrag + 3].button, 2);
    EXPECT_EQ(events[afterDrag + 3].kind, PointerEventKind::down);
    EXPECT_EQ(events[afterDrag + 4].kind, PointerEventKind::up);
}

TEST(X11Pointer, NoDisplayMeansNoMonitorAndNoPointer) {
    X11PointerSource source(":4711");
    EXPECT_FALSE(source.monitor([](const PointerEvent&) {}));
    EXPECT_FALSE(source.current());
}

}  // namespace
}  // namespace kiv::capture
