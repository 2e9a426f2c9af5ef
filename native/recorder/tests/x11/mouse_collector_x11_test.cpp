// The mouse collector with the X server's pointer and monitor, the Qt main loop and its timers, on
// the virtual display driven by xdotool (XTest).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/recorder/capture/recording_mouse_collector.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/test_support.hpp"

namespace kiv::recorder {
namespace {

using Bracket = testsupport::HostTimeBracket;
using testsupport::runXdotool;

void turnMainLoop(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<RecordedMousePoint> eventsOf(const RecordingMouseCollector& collector) {
    std::vector<RecordedMousePoint> events;
    for (const auto& point : collector.points()) {
        if (point.kind) events.push_back(point);
    }
    return events;
}

// The server stamps events in whole milliseconds, so a stamp may fall up to a millisecond before the
// moment it marks.
constexpr double kStampSlack = 0.002;

TEST(MouseCollectorX11, RecordsWhatTheUserDoesWithTheMouse) {
    ui::TestApplication app(ui::TestApplication::Kind::mainLoop, "recorder_x11_tests");
    ui::QtScheduler scheduler;
    capture::X11PointerSource pointer;
    ui::FakeSleepNotifier sleep;
    runXdotool({"mousemove", "300", "200"});

    const auto collector = std::make_shared<RecordingMouseCollector>(
        std::nullopt,
        RecordingMouseCollector::Platform{scheduler, pointer, sleep, foundation::HostClock::shared(), {}});
    collector->start();
    turnMainLoop(std::chrono::milliseconds(300));
    EXPECT_TRUE(collector->issues().empty());

    struct Step {
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, int64_t>> events;  // kind and button
        bool pressed;                                         // of those events
    };
    const std::vector<Step> steps = {
        {{"mousedown", "1"}, {{"down", 0}}, true},
        {{"mousemove_relative", "--", "30", "10"}, {{"drag", 0}}, true},
        {{"mouseup", "1"}, {{"up", 0}}, false},
        {{"click", "3"}, {{"down", 1}, {"up", 1}}, false},
        {{"click", "5"}, {}, false},  // the wheel
    };
    size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.arguments[0]);
        const Bracket bracket = runXdotool(step.arguments);
        turnMainLoop(std::chrono::milliseconds(250));
        const auto events = eventsOf(*collector);
        std::vector<std::pair<std::string, int64_t>> got;
        for (size_t i = seen; i < events.size(); ++i) {
            // A relative move may come as several motions.
            if (got.empty() || got.back() != std::pair(*events[i].kind, events[i].button)) {
                got.emplace_back(*events[i].kind, events[i].button);
            }
            EXPECT_EQ(events[i].pressed, step.pressed);
            EXPECT_GE(events[i].hostSeconds, bracket.before - kStampSlack);
            EXPECT_LE(events[i].hostSeconds, bracket.after);
        }
        EXPECT_EQ(got, step.events);
        seen = events.size();
    }
    collector->stop();

    // Samples came while the button was held and after the drag.
    const auto& points = collector->points();
    EXPECT_TRUE(std::ranges::any_of(points, [](const auto& p) { return !p.kind && p.pressed; }));
    EXPECT_EQ(points.back().point, (foundation::Point{330, 210}));
    const size_t count = points.size();
    turnMainLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(collector->points().size(), count);
}

}  // namespace
}  // namespace kiv::recorder
