#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kiv/ui/owned_sleeps.hpp"
#include "kiv/ui/task.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::ui {
namespace {

// Each level of a chain of tasks keeps a token in its frame: its count falls once the frame is freed.
Task<> sleeper(OwnedSleeps& sleeps, std::shared_ptr<int>, int& woke) {
    co_await sleeps.sleep(1.0);
    ++woke;
}

Task<> awaiting(Task<> inner, std::shared_ptr<int>, int& woke) {
    co_await std::move(inner);
    ++woke;
}

TEST(OwnedSleeps, ASleepThatEndsResumesItsCoroutine) {
    VirtualScheduler scheduler;
    OwnedSleeps sleeps(scheduler);
    auto token = std::make_shared<int>(0);
    int woke = 0;
    awaiting(sleeper(sleeps, token, woke), token, woke);
    scheduler.advance(0.5);
    EXPECT_EQ(woke, 0);
    scheduler.advance(0.5);
    EXPECT_EQ(woke, 2);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// The owner goes while its coroutines sleep: they, and the tasks that await them, are freed at
// once, and nothing of them runs when their time comes.
TEST(OwnedSleeps, TheOwnerGoingFreesWhatSleepsAndWhatAwaitsIt) {
    VirtualScheduler scheduler;
    auto token = std::make_shared<int>(0);
    int woke = 0;
    {
        OwnedSleeps sleeps(scheduler);
        // Dropped at once, as a task started for its own sake is; two chains, one of three levels.
        awaiting(awaiting(sleeper(sleeps, token, woke), token, woke), token, woke);
        sleeper(sleeps, token, woke);
        scheduler.advance(0.5);
        EXPECT_EQ(token.use_count(), 5);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(scheduler.pendingTimers(), 0u);
    scheduler.advance(2);
    EXPECT_EQ(woke, 0);
}

// A task still held when the owner goes is freed, with what it awaits, once its holder lets it go;
// until then it waits for ever.
TEST(OwnedSleeps, AHeldTaskIsFreedWhenItsHolderLetsItGo) {
    VirtualScheduler scheduler;
    auto token = std::make_shared<int>(0);
    int woke = 0;
    std::optional<Task<>> held;
    {
        OwnedSleeps sleeps(scheduler);
        held.emplace(awaiting(sleeper(sleeps, token, woke), token, woke));
    }
    scheduler.advance(2);
    EXPECT_EQ(woke, 0);
    EXPECT_FALSE(held->isReady());
    EXPECT_EQ(token.use_count(), 3);
    held.reset();
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace kiv::ui
