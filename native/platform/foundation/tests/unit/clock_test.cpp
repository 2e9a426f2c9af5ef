/*
 * Checks that a virtual clock moves only by explicit calls, and that the three system clocks
 * advance in seconds across a real sleep.
 */
#include "kiv/foundation/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kiv::foundation {
namespace {

TEST(VirtualClock, MovesOnlyWhenTold) {
    VirtualClock clock(10);
    const Clock& asClock = clock;
    EXPECT_EQ(asClock.now(), 10);
    clock.advance(0.5);
    EXPECT_EQ(asClock.now(), 10.5);
    // Setting may also move the time backwards, here from 10.5 to 3.
    clock.set(3);
    EXPECT_EQ(asClock.now(), 3);
}

TEST(SystemClocks, AdvanceWithRealTime) {
    const Clock* clocks[] = {&HostClock::shared(), &ContinuousClock::shared(), &WallClock::shared()};
    double before[3];
    for (int i = 0; i < 3; ++i) before[i] = clocks[i]->now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) {
        const double elapsed = clocks[i]->now() - before[i];
        // The lower bound sits just under the 50 ms sleep; the upper one is loose because a busy
        // machine may wake the thread late.
        EXPECT_GE(elapsed, 0.045) << i;
        EXPECT_LT(elapsed, 5.0) << i;
    }
    const double systemNow =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(wallSeconds(), systemNow, 1.0);
    // Boot time includes every suspended interval, so it never falls behind the host clock.
    EXPECT_GE(continuousSeconds() + 0.001, hostSeconds());
}

}  // namespace
}  // namespace kiv::foundation
