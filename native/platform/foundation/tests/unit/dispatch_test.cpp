#include "kiv/foundation/dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "kiv/foundation/log.hpp"
#include "kiv/testsupport/testsupport.hpp"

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

// An owner with no more use for what it queued drops it: the work under way ends as it would, a
// sync() call still gets its work run, and what is queued afterwards runs as usual.
TEST(SerialQueue, DroppingPendingWorkKeepsTheWorkUnderWayAndWhatSyncWaitsFor) {
    SerialQueue queue("kiv.test.drop");
    Completion<bool> started, release, syncing;
    std::atomic<int> ran{0};
    queue.async([&] {
        started.resolve(true);
        release.wait();
        ran += 1;
    });
    EXPECT_TRUE(started.waitFor(20s).has_value());
    for (int i = 0; i < 5; ++i) queue.async([&] { ran += 10; });
    std::atomic<bool> synced{false};
    Worker waiter("kiv.test.sync", [&] {
        syncing.resolve(true);
        queue.sync([&] { synced = true; });
    });
    syncing.wait();
    // Gives the sync() call time to queue its work; if it has not yet, its work is queued after the
    // drop and runs all the same.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(queue.dropPending(), 5u);
    queue.async([&] { ran += 100; });
    release.resolve(true);
    waiter.join();
    queue.sync([] {});
    EXPECT_TRUE(synced);
    EXPECT_EQ(ran, 101);
    EXPECT_EQ(queue.dropPending(), 0u);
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

// A pinned process counts only the processors its mask allows, and a pool sized by default gets
// that many threads: here a thread pinned to one processor, then to two where there are two.
TEST(AllowedProcessors, FollowTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(allowedProcessorCount(), unsigned(CPU_COUNT(&all)));
    const std::vector<int> allowed = testsupport::allowedProcessors();
    for (size_t count : {size_t(1), size_t(2)}) {
        if (allowed.size() < count) continue;
        SCOPED_TRACE(count);
        std::thread pinned([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &some);
            ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(some), &some), 0);
            EXPECT_EQ(allowedProcessorCount(), count);
            EXPECT_EQ(ThreadPool(0).size(), count);
        });
        pinned.join();
    }
}

TEST(BoundedQueue, HoldsAtMostItsCapacityAndEndsBothWays) {
    // A full queue holds the producer back until the consumer takes one.
    BoundedQueue<int> queue(2);
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    auto third = std::async(std::launch::async, [&] { return queue.push(3); });
    EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_TRUE(third.get());
    // Finished: what is queued still comes out, in order, then nothing; no more goes in.
    queue.finish();
    EXPECT_FALSE(queue.push(4));
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
    EXPECT_EQ(queue.pop(), std::nullopt);

    // Abandoned: a waiting producer and a waiting consumer both return, and what was queued is gone.
    BoundedQueue<std::shared_ptr<int>> full(1);
    auto item = std::make_shared<int>(7);
    EXPECT_TRUE(full.push(item));
    auto blocked = std::async(std::launch::async, [&] { return full.push(std::make_shared<int>(8)); });
    BoundedQueue<int> empty(1);
    auto waiting = std::async(std::launch::async, [&] { return empty.pop(); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    full.abandon();
    empty.abandon();
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(waiting.get(), std::nullopt);
    EXPECT_EQ(full.pop(), std::nullopt);
    EXPECT_EQ(item.use_count(), 1);
}

TEST(Worker, RunsUnderItsNameAndCarriesAFailureToJoin) {
    Completion<std::string> name;
    Worker named("kiv.test.worker", [&] {
        char text[16] = {};
        ::pthread_getname_np(::pthread_self(), text, sizeof text);
        name.resolve(text);
    });
    EXPECT_EQ(name.waitFor(5s), std::optional<std::string>("kiv.test.worker"));
    named.join();
    EXPECT_FALSE(named.joinable());

    Worker failing("kiv.test.fails", [] { throw std::runtime_error("no disk"); });
    EXPECT_THROW(failing.join(), std::runtime_error);
    EXPECT_NO_THROW(failing.join());  // told once
}

TEST(Worker, DestructionJoinsAndLogsAFailureNobodyAskedFor) {
    auto sink = std::make_shared<MemoryLogSink>();
    const auto previous = defaultLogSink();
    setDefaultLogSink(sink);
    std::atomic<bool> ended = false;
    {
        Worker slow("kiv.test.slow", [&] {
            std::this_thread::sleep_for(20ms);
            ended = true;
        });
        Worker failing("kiv.test.lost", [] { throw std::runtime_error("no disk"); });
        // Moving work onto a running Worker joins the work it had first.
        Worker replaced("kiv.test.first", [&] {});
        replaced = Worker("kiv.test.second", [] {});
    }
    setDefaultLogSink(previous);
    EXPECT_TRUE(ended);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "The thread kiv.test.lost ended with no disk.");
}

TEST(Worker, ALastOwnerDroppedOnItsOwnThreadLetsItFinish) {
    Completion<bool> done;
    auto owner = std::make_shared<Worker>();
    std::weak_ptr<Worker> watch = owner;
    Completion<bool> started;
    *owner = Worker("kiv.test.self", [&, keep = owner]() mutable {
        started.wait();
        keep.reset();  // the last owner goes on the worker's own thread
        done.resolve(true);
    });
    owner.reset();
    started.resolve(true);
    EXPECT_EQ(done.waitFor(5s), std::optional(true));
}

TEST(StopSignal, EndsAPausedWaitAtOnce) {
    StopSignal stop;
    EXPECT_FALSE(stop.waitFor(1ms));
    std::atomic<bool> stoppedEarly = false;
    Worker paced("kiv.test.paced", [&] { stoppedEarly = stop.waitFor(1h); });
    stop.stop();
    paced.join();
    EXPECT_TRUE(stoppedEarly);
    EXPECT_TRUE(stop.stopped());
    EXPECT_TRUE(stop.waitUntil(std::chrono::steady_clock::now() + 1h));
}

// The processor time of threads by name: a thread that works shows it, one that waits does not, and
// threads of other names are not counted.
TEST(Dispatch, WorkOfThreadsNamedCountsTheirProcessorTime) {
    std::atomic<bool> stop{false};
    const auto cpuOfThisThread = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    };
    std::atomic<int64_t> busyCpu{0};
    std::thread busy([&] {
        nameThisThread("kiv.test.busy");
        while (!stop.load()) busyCpu.store(cpuOfThisThread());
    });
    std::thread waiting([&] {
        nameThisThread("kiv.test.wait");
        while (!stop.load()) std::this_thread::sleep_for(1ms);
    });
    // Until the busy thread has used 200 ms of processor time, however long that takes.
    while (busyCpu.load() < 200'000'000) std::this_thread::sleep_for(5ms);
    const ThreadsWork both = workOfThreadsNamed({"kiv.test.busy", "kiv.test.wait"});
    const ThreadsWork idle = workOfThreadsNamed({"kiv.test.wait"});
    const ThreadsWork none = workOfThreadsNamed({"kiv.test.none"});
    stop = true;
    busy.join();
    waiting.join();
    // Counted in clock ticks of 10 ms (or coarser), so only roughly.
    EXPECT_GE(both.cpuNanoseconds, 100'000'000);
    EXPECT_LT(idle.cpuNanoseconds, both.cpuNanoseconds / 2);
    EXPECT_EQ(none.cpuNanoseconds, 0);
    EXPECT_FALSE(none.waitingForDisk);
}

}  // namespace
}  // namespace kiv::foundation
