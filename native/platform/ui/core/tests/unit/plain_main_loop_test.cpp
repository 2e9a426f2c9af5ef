/*
 * Drives the plain main loop against the real clock, through the free functions that reach the
 * installed loop and through the loop itself. One test mixes work posted from a worker with timers
 * and a sleeping task; the other covers quitting, its reactions and a scheduler that goes before
 * its timer fires.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/main_loop.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/plain_main_loop.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;

class PlainMainLoopTest : public ::testing::Test {
  protected:
    PlainMainLoopTest() { installMainLoop(loop_); }
    ~PlainMainLoopTest() override { installMainLoop(nullptr); }

    // Initialised before the constructor's body, so the loop exists when it is installed, and the
    // thread that builds the fixture is the loop's thread.
    std::shared_ptr<PlainMainLoop> loop_ = std::make_shared<PlainMainLoop>();
};

TEST_F(PlainMainLoopTest, WorkFromOtherThreadsAndTimersRunOnTheLoopThreadInOrder) {
    std::vector<int> posted;
    bool allOnLoop = true;
    std::thread worker([&] {
        EXPECT_FALSE(isMainThread());
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(postToMainThread([&, i] {
                allOnLoop = allOnLoop && isMainThread();
                posted.push_back(i);
            }));
        }
    });
    // All fifty items are queued before the loop takes a turn, so none can have run yet.
    worker.join();

    PlainScheduler scheduler(*loop_);
    std::vector<std::string> fired;
    const double start = scheduler.now();
    Timer late = scheduler.oneShot(0.06, [&] { fired.push_back("late"); });
    Timer early = scheduler.oneShot(0.02, [&] { fired.push_back("early"); });
    Timer stopped = scheduler.oneShot(0.01, [&] { fired.push_back("stopped"); });
    stopped.invalidate();
    int ticks = 0;
    Timer ticker = scheduler.repeating(0.01, [&] {
        // A repeating timer is re-armed before its callback runs, so invalidating it from inside
        // removes the coming tick. The queue's firing code holds the callback meanwhile, so the
        // running lambda survives.
        if (++ticks == 3) ticker.invalidate();
    });
    bool slept = false;
    auto sleeper = [](PlainScheduler& scheduler, bool& slept) -> Task<> {
        co_await scheduler.sleep(0.03);
        slept = true;
    }(scheduler, slept);

    ASSERT_TRUE(processEventsUntil([&] { return fired.size() == 2 && slept && ticks == 3; }, 10s));
    EXPECT_GE(scheduler.now() - start, 0.06);
    EXPECT_TRUE(allOnLoop);
    ASSERT_EQ(posted.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(posted[size_t(i)], i);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    // Long enough for about three more ticks of 0.01 seconds, had the timer stayed armed.
    processEventsFor(30ms);
    EXPECT_EQ(ticks, 3);
}

TEST_F(PlainMainLoopTest, QuitEndsTheRunWithItsStatusAfterTheQuitReactions) {
    std::vector<std::string> reactions;
    auto kept = reactToQuit([&] { reactions.push_back("kept"); });
    auto dropped = reactToQuit([&] { reactions.push_back("dropped"); });
    dropped.reset();
    std::thread worker([] { quitMainLoop(7); });
    // The quit may be posted before or after run() starts; either way it waits in the work queue
    // until a turn takes it.
    EXPECT_EQ(loop_->run(), 7);
    worker.join();
    EXPECT_EQ(reactions, std::vector<std::string>{"kept"});

    // A scheduler dropped stops its timers; the loop goes on without them.
    bool fired = false;
    // Declared outside the block so the handle outlives the scheduler.
    Timer timer;
    {
        PlainScheduler scheduler(*loop_);
        timer = scheduler.oneShot(0, [&] { fired = true; });
    }
    // The turn that handles the quit still fires due timers, so this zero-delay timer would have
    // run had its scheduler lived.
    loop_->quit(0);
    EXPECT_EQ(loop_->run(), 0);
    EXPECT_FALSE(fired);
    EXPECT_FALSE(timer.isValid());
}

}  // namespace
}  // namespace kiv::ui
