#include "kiv/foundation/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace kiv::foundation {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsInOrderOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> offQueue{0};
    SerialQueue queue("kiv.test.serial");
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < 500; ++i) {
        queue.async([&, i] {
            if (!queue.isCurrent()) ++offQueue;
            order.push_back(i);
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_EQ(offQueue, 0);
}

TEST(SerialQueue, SyncFromTheQueueRunsDirectly) {
    SerialQueue queue("kiv.test.reentrant");
    Completion<bool> ran;
    queue.async([&] { queue.sync([&] { ran.resolve(queue.isCurrent()); }); });
    EXPECT_EQ(ran.waitFor(5s), std::optional(true));
}

TEST(SerialQueue, SyncPassesOnAnException) {
    SerialQueue queue("kiv.test.throws");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("no"); }), std::runtime_error);
    int after = 0;
    queue.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

TEST(SerialQueue, DestructionRunsWhatWasQueued) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("kiv.test.drain");
        for (int i = 0; i < 50; ++i) {
            queue.async([&] {
                std::this_thread::sleep_for(100us);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 50);
}

TEST(ThreadPool, RunsWorkSideBySide) {
    ThreadPool pool(4, "kiv-test-pool");
    EXPECT_EQ(pool.size(), 4u);
    // Each task waits for all four to have started, which only parallel threads achieve.
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(pool.submit([&] {
            std::unique_lock lock(mutex);
            ++started;
            cv.notify_all();
            return cv.wait_for(lock, 10s, [&] { return started == 4; });
        }));
    }
    for (auto& result : results) EXPECT_TRUE(result.get());

    auto sum = pool.submit([] { return 40 + 2; });
    EXPECT_EQ(sum.get(), 42);
    EXPECT_GE(ThreadPool(0).size(), 1u);
}

TEST(Completion, FirstResolveWinsForEveryWaiter) {
    Completion<std::string> completion;
    EXPECT_EQ(completion.waitFor(10ms), std::nullopt);
    std::vector<std::future<std::string>> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] { return completion.wait(); }));
    }
    EXPECT_FALSE(completion.isResolved());
    EXPECT_TRUE(completion.resolve("first"));
    EXPECT_FALSE(completion.resolve("second"));
    EXPECT_TRUE(completion.isResolved());
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "first");
    EXPECT_EQ(completion.waitFor(0ms), std::optional<std::string>("first"));
}

}  // namespace
}  // namespace kiv::foundation
