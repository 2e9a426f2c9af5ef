// Splitting work over the compute pool: every task once, failures carried back to the caller, tasks
// of a held-back thread taken over by the others, and never more threads than the processors the
// process may use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kiv/compute/parallel.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::compute {
namespace {

using namespace std::chrono_literals;

TEST(ForEachTask, RunsEveryTaskOnce) {
    for (int32_t tasks : {0, 1, 2, 7, 300}) {
        std::vector<std::atomic<int>> runs(size_t(std::max(tasks, 1)));
        forEachTask(tasks, [&](int32_t task) { runs[size_t(task)].fetch_add(1); });
        for (int32_t task = 0; task < tasks; ++task)
            EXPECT_EQ(runs[size_t(task)].load(), 1) << tasks << " " << task;
    }
}

TEST(ForEachTask, ThrowsTheFailureOfATaskOnceTheRunningOnesHaveEnded) {
    std::atomic<int> running{0};
    EXPECT_THROW(forEachTask(64,
                             [&](int32_t task) {
                                 ++running;
                                 std::this_thread::yield();
                                 --running;
                                 if (task == 5) throw std::runtime_error("task 5");
                             }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

// A thread held on its first task keeps only that task: the others, the caller among them, take
// every other one, also those a split into equal shares would have given to the held thread.
TEST(ForEachTask, FreeThreadsTakeOverTheTasksOfAThreadThatIsHeldBack) {
    if (parallelWidth() < 2) GTEST_SKIP() << "one processor: every task runs on the caller";
    constexpr int32_t kTasks = 64;
    std::mutex mutex;
    std::condition_variable changed;
    int32_t finished = 0;
    bool othersDone = false;
    forEachTask(kTasks, [&](int32_t task) {
        std::unique_lock lock(mutex);
        if (task == 0) {
            othersDone = changed.wait_for(lock, 60s, [&] { return finished == kTasks - 1; });
            return;
        }
        ++finished;
        changed.notify_all();
    });
    EXPECT_TRUE(othersDone) << finished << " of the other tasks ran while the first was held";
}

TEST(ForEachTask, ATaskMayRunTasksOfItsOwn) {
    std::atomic<int> inner{0};
    forEachTask(8, [&](int32_t) { forEachTask(8, [&](int32_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 64);
}

// In a process of its own, pinned to one or two processors before the pool exists: a row job runs
// on at most that many threads, the caller among them, and the pool holds one thread fewer.
TEST(ForEachRowBandDeathTest, RunsOnNoMoreThreadsThanTheProcessorsAllowed) {
    for (size_t count : {size_t(1), size_t(2)}) {
        testsupport::expectTrueOnProcessors(count, [count] {
            const size_t before = testsupport::threadsOfThisProcess();
            std::mutex mutex;
            std::set<std::thread::id> workers;
            forEachRowBand(512, 1 << 12, [&](int32_t, int32_t) {
                std::lock_guard lock(mutex);
                workers.insert(std::this_thread::get_id());
            });
            const size_t started = testsupport::threadsOfThisProcess() - before;
            std::fprintf(stderr, "%zu threads worked, %zu started\n", workers.size(), started);
            return workers.size() <= count && started <= count - 1;
        });
    }
}

}  // namespace
}  // namespace kiv::compute
