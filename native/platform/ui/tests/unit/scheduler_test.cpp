/*
 * Checks timers and coroutine sleeps on two schedulers: one whose clock moves only when the test
 * calls advance() or fireNext(), and one driven by the Qt main loop in real time. Callbacks and
 * tasks record what ran and when, and the tests compare that record with the expected order. A
 * Timer handle owns its timer, so the tests keep handles alive for as long as the timers should
 * run. With the Qt scheduler nothing fires until the test turns the event loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/task.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;

// Equality compares the times exactly, without a tolerance.
struct Mark {
    std::string what;
    double at;
    bool operator==(const Mark&) const = default;
};

TEST(VirtualScheduler, LongSleepAndQuarterSecondTicksInterleaveInOrderAtOnce) {
    const auto realStart = std::chrono::steady_clock::now();
    VirtualScheduler scheduler;
    std::vector<Mark> marks;
    bool watchdogDone = false;
    bool tickerDone = false;

    // The lambda captures nothing and takes references as parameters: the closure is gone after
    // this statement while the coroutine is still suspended, so captures would dangle. The locals
    // it refers to are declared before the task and so outlive it.
    auto watchdog = [](VirtualScheduler& s, std::vector<Mark>& marks, bool& done) -> Task<> {
        co_await s.sleep(8.0);
        marks.push_back({"watchdog", s.now()});
        done = true;
    }(scheduler, marks, watchdogDone);
    auto ticker = [](VirtualScheduler& s, std::vector<Mark>& marks, bool& done) -> Task<> {
        for (int i = 0; i < 40; ++i) {
            co_await s.sleep(0.25);
            marks.push_back({"tick", s.now()});
        }
        done = true;
    }(scheduler, marks, tickerDone);
    Timer repeating = scheduler.repeating(2.0, [&] { marks.push_back({"every2", scheduler.now()}); });

    EXPECT_TRUE(marks.empty());  // nothing runs before the clock moves
    scheduler.advance(10.0);

    EXPECT_TRUE(watchdogDone);
    EXPECT_TRUE(tickerDone);
    EXPECT_DOUBLE_EQ(scheduler.now(), 10.0);
    // At equal times the timer armed first fires first: the watchdog was armed at 0 and the
    // repeating timer two seconds before each of its ticks, both before the sleep due at the same
    // moment (armed a quarter second earlier).
    std::vector<Mark> expected;
    // Builds 46 marks: 40 ticks, 5 from the repeating timer and 1 from the watchdog. At i = 32 all
    // three fall on 8.0, in the order watchdog, every2, tick.
    for (int i = 1; i <= 40; ++i) {
        const double t = 0.25 * i;
        // Exact comparison works because multiples of 0.25 have no rounding error in a double.
        if (t == 8.0) expected.push_back({"watchdog", 8.0});
        if (i % 8 == 0) expected.push_back({"every2", t});
        expected.push_back({"tick", t});
    }
    EXPECT_EQ(marks.size(), expected.size());
    // A size mismatch above does not end the test, so the loop stops at the shorter list.
    for (size_t i = 0; i < std::min(marks.size(), expected.size()); ++i) {
        EXPECT_EQ(marks[i].what, expected[i].what) << "at index " << i;
        EXPECT_DOUBLE_EQ(marks[i].at, expected[i].at) << "at index " << i;
    }
    // Ten seconds of scheduler time must pass without real waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 500ms);
}

TEST(VirtualScheduler, HandlesStopTimersAndCallbacksMayRearmOrCancel) {
    VirtualScheduler scheduler(100.0);
    std::vector<Mark> marks;

    Timer dropped = scheduler.oneShot(1.0, [&] { marks.push_back({"dropped", scheduler.now()}); });
    dropped = Timer();  // assigning over a handle stops its timer

    // Declared before it is assigned, so that the callback can refer to the handle and stop it.
    Timer repeating;
    int ticks = 0;
    repeating = scheduler.repeating(0.5, [&] {
        marks.push_back({"tick", scheduler.now()});
        if (++ticks == 3) repeating.invalidate();  // a tick may stop its own timer
    });

    // Lives outside the callback because a handle local to it would stop the new timer on return.
    Timer chained;
    Timer first = scheduler.oneShot(0.2, [&] {
        marks.push_back({"first", scheduler.now()});
        chained = scheduler.oneShot(0, [&] { marks.push_back({"chained", scheduler.now()}); });
    });
    EXPECT_TRUE(first.isValid());
    // The repeating timer and the first one-shot; the dropped one no longer counts.
    EXPECT_EQ(scheduler.pendingTimers(), 2u);

    // One call also runs the timer armed during it: a delay of 0 set at 100.2 fires at 100.2,
    // ahead of the tick at 100.5.
    scheduler.advance(5.0);
    EXPECT_FALSE(first.isValid());
    EXPECT_FALSE(repeating.isValid());
    EXPECT_EQ(marks,
              (std::vector<Mark>{
                  {"first", 100.2}, {"chained", 100.2}, {"tick", 100.5}, {"tick", 101.0}, {"tick", 101.5}}));
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    // The clock ends at the full 100 + 5, though the last timer fired at 101.5.
    EXPECT_DOUBLE_EQ(scheduler.now(), 105.0);
}

TEST(VirtualScheduler, FireNextJumpsToTheEarliestTimer) {
    VirtualScheduler scheduler;
    std::vector<std::string> fired;
    // Armed before the earlier one, so the order of firing has to come from the due times.
    Timer late = scheduler.oneShot(15.0, [&] { fired.push_back("late"); });
    Timer early = scheduler.oneShot(8.0, [&] { fired.push_back("early"); });
    EXPECT_TRUE(scheduler.fireNext());
    EXPECT_DOUBLE_EQ(scheduler.now(), 8.0);
    EXPECT_TRUE(scheduler.fireNext());
    EXPECT_DOUBLE_EQ(scheduler.now(), 15.0);
    EXPECT_FALSE(scheduler.fireNext());
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST(QtScheduler, TimersAndSleepsRunOnTheMainLoop) {
    QtScheduler scheduler;
    int once = 0;
    int ticks = 0;
    int droppedTicks = 0;
    bool slept = false;
    double sleptFor = 0;

    Timer oneShot = scheduler.oneShot(0.005, [&] { ++once; });
    Timer repeating = scheduler.repeating(0.005, [&] { ++ticks; });
    {
        // The handle leaves its scope before the loop first turns, so this timer must never tick.
        Timer dropped = scheduler.repeating(0.001, [&] { ++droppedTicks; });
    }
    auto sleeper = [](QtScheduler& s, bool& slept, double& sleptFor) -> Task<> {
        const double start = s.now();
        co_await s.sleep(0.03);
        sleptFor = s.now() - start;
        slept = true;
    }(scheduler, slept, sleptFor);

    ASSERT_TRUE(processEventsUntil([&] { return slept && ticks >= 3; }));
    // Leaves a millisecond of slack below the 0.03 seconds asked for.
    EXPECT_GE(sleptFor, 0.029);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(oneShot.isValid());
    EXPECT_TRUE(repeating.isValid());
    repeating.invalidate();
    const int ticksAtStop = ticks;
    // Four times the timer's interval, long enough for a timer still running to show itself.
    processEventsFor(20ms);
    EXPECT_EQ(ticks, ticksAtStop);
    EXPECT_EQ(droppedTicks, 0);
}

TEST(QtScheduler, AHandleWhoseTimerFiredLeavesTheTimerThatReplacesItAlone) {
    QtScheduler scheduler;
    int fired = 0;
    Timer timer = scheduler.oneShot(0, [&] { ++fired; });
    ASSERT_TRUE(processEventsUntil([&] { return fired == 1; }));
    // The new timer is made before the spent handle is dropped, and may get its timer's id.
    for (int round = 2; round <= 4; ++round) {
        timer = scheduler.oneShot(0, [&] { ++fired; });
        // If dropping the spent handle stopped a timer by a reused id, the new timer would die
        // here and the count would not reach this round's number.
        EXPECT_TRUE(timer.isValid());
        EXPECT_TRUE(processEventsUntil([&] { return fired == round; }, 1s)) << round;
    }
}

}  // namespace
}  // namespace kiv::ui
