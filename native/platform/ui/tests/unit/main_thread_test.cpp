/*
 * Checks that work begun on a worker thread reaches the main thread: posted functions, a quit
 * request and coroutines. Each test starts a worker, then turns the main loop itself until the
 * result arrives. Plain variables are touched by the main thread while it turns the loop, and
 * atomics carry what the worker writes.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ui/application.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::ui {
namespace {

TEST(MainThread, WorkPostedFromOtherThreadsRunsOnTheMainThreadInOrder) {
    ASSERT_TRUE(isMainThread());
    std::vector<int> order;
    bool allOnMain = true;
    std::atomic<bool> workerSawMain{true};
    std::thread worker([&] {
        workerSawMain = isMainThread();
        for (int i = 0; i < 50; ++i) {
            // Captures the number by value, since the loop has moved on by the time the function
            // runs.
            ASSERT_TRUE(postToMainThread([&, i] {
                allOnMain = allOnMain && isMainThread();
                order.push_back(i);
            }));
        }
    });
    // The main loop has not turned yet, so all 50 functions are still waiting here and run in the
    // call below.
    worker.join();
    EXPECT_FALSE(workerSawMain);
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 50; }));
    EXPECT_TRUE(allOnMain);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(MainThread, QuitFromAnotherThreadEndsTheLoopWithItsStatus) {
    std::thread worker([] { Application::quit(7); });
    // The worker may ask to quit before or after this loop starts, and status 7 has to come back
    // either way.
    const int status = QCoreApplication::exec();
    worker.join();
    EXPECT_EQ(status, 7);
}

TEST(MainThread, CoroutineStartedOnAnotherThreadContinuesOnTheMainThread) {
    std::atomic<bool> before{true};
    bool after = false;
    bool done = false;
    std::thread worker([&] {
        // The flags are passed as parameters because those live in the coroutine's frame. Captures
        // would live in the lambda object, which is gone once this statement ends, before the
        // coroutine continues.
        [](std::atomic<bool>& before, bool& after, bool& done) -> Task<> {
            before = isMainThread();
            co_await resumeOnMainThread();
            after = isMainThread();
            done = true;
        }(before, after, done);
    });
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return done; }));
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
}

TEST(MainThread, StartedTaskKeepsItsCapturesAliveAcrossSuspensions) {
    QtScheduler scheduler;
    std::vector<std::string> seen;
    std::thread worker([&] {
        auto text = std::string(64, 'x');  // on the heap, so a dangling capture shows under ASan
        ASSERT_TRUE(startTask([&scheduler, &seen, text]() -> Task<> {
            co_await scheduler.sleep(0.01);
            seen.push_back(text);
        }));
    });
    // By now the worker's own string is gone, and the text read after the sleep is the copy
    // captured in the started lambda.
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), std::string(64, 'x'));
}

}  // namespace
}  // namespace kiv::ui
