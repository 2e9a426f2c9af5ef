// The pieces between standard input and the requests: line reading, the line queue, the threads
// that run requests, the cancellation marks, and the hand-over of a request to its thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/line_reader.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media_helper/dispatcher.hpp"
#include "kiv/media_helper/job_registry.hpp"
#include "kiv/media_helper/line_queue.hpp"
#include "kiv/media_helper/request_pool.hpp"
#include "kiv/media_helper/response_writer.hpp"
#include "kiv/testsupport/failing_allocation.hpp"

namespace kiv::media_helper {
namespace {

using namespace std::chrono_literals;

// The lines read from a pipe into which `chunks` are written one write each, the writer pausing
// between them so that each arrives in a read of its own.
std::vector<std::string> linesFrom(const std::vector<std::string>& chunks,
                                   std::size_t limit = foundation::LineReader::kRequestLineLimit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    foundation::UniqueFd readEnd(fds[0]);
    std::thread writer([fd = foundation::UniqueFd(fds[1]), &chunks] {
        for (const auto& chunk : chunks) {
            EXPECT_EQ(::write(fd.get(), chunk.data(), chunk.size()), ssize_t(chunk.size()));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::string> lines;
    foundation::readRequestLines(
        readEnd.get(), limit, [&lines](std::string line) { lines.push_back(std::move(line)); },
        [&lines](foundation::DroppedLine why) {
            EXPECT_EQ(why, foundation::DroppedLine::tooLong);
            lines.emplace_back("<too long>");
        });
    writer.join();
    return lines;
}

TEST(ReadLines, SplitsAtLineFeeds) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::string longLine(200000, 'x');
    const std::vector<Case> cases = {
        {"plain", {"a\nb\n"}, {"a", "b"}},
        {"carriage return before the feed", {"a\r\nb\r\n"}, {"a", "b"}},
        {"carriage return and feed in two reads", {"a\r", "\nb"}, {"a", "b"}},
        {"a lone carriage return stays", {"a\rb\n"}, {"a\rb"}},
        {"empty lines are skipped", {"\n\r\n\na\n\n"}, {"a"}},
        {"blanks are a line", {"  \n"}, {"  "}},
        {"last line without a feed", {"a\nlast"}, {"a", "last"}},
        {"a line over several reads", {"ab", "cd", "e\nf\n"}, {"abcde", "f"}},
        {"invalid UTF-8 becomes U+FFFD", {"caf\xff\n\xc3\xa9\n"}, {"caf\xef\xbf\xbd", "\xc3\xa9"}},
        {"a long line within the limit", {longLine + "\n"}, {longLine}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesFrom(c.chunks), c.lines);
    }
}

TEST(ReadLines, ALineBeyondTheLimitIsSkippedToItsEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // At a limit of 8 bytes; the line ending does not count.
    const std::vector<Case> cases = {
        {"at the limit", {"12345678\r\n12345678\n"}, {"12345678", "12345678"}},
        {"one byte beyond", {"123456789\nnext\n"}, {"<too long>", "next"}},
        {"beyond over several reads", {"12345", "67890", "12345\r", "\nnext"}, {"<too long>", "next"}},
        {"invalid UTF-8 counts as read",
         {"\xff\xff\xff\xff\xff\xff\xff\xff\n"},
         {"\xef\xbf\xbd\xef\xbf\xbd"
          "\xef\xbf\xbd\xef\xbf\xbd"
          "\xef\xbf\xbd\xef\xbf\xbd"
          "\xef\xbf\xbd\xef\xbf\xbd"}},
        {"the last line beyond, without a feed", {"a\n123456789"}, {"a", "<too long>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesFrom(c.chunks, 8), c.lines);
    }
}

TEST(LineQueue, HandsOutQueuedLinesAfterCloseAndDropsLaterOnes) {
    LineQueue queue;
    EXPECT_TRUE(queue.push("a"));
    EXPECT_TRUE(queue.push("b"));
    queue.close();
    EXPECT_FALSE(queue.push("after"));
    EXPECT_EQ(queue.pop(), "a");
    EXPECT_EQ(queue.pop(), "b");
    EXPECT_EQ(queue.pop(), std::nullopt);
    queue.close();
    EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(LineQueue, PopWaitsForALineOrTheClose) {
    LineQueue queue;
    std::thread producer([&queue] {
        std::this_thread::sleep_for(20ms);
        queue.push("late");
        std::this_thread::sleep_for(20ms);
        queue.close();
    });
    EXPECT_EQ(queue.pop(), "late");
    EXPECT_EQ(queue.pop(), std::nullopt);
    producer.join();
}

TEST(RequestPool, WorksRunAtOnceAllRunTogether) {
    // Each work waits until all of them are running: with any limit on them they would wait for
    // ever (here: until the timeout).
    const int count = 64;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::atomic<int> sawAll{0};
    {
        RequestPool pool(2);
        for (int i = 0; i < count; ++i) {
            pool.runAtOnce([&] {
                std::unique_lock lock(mutex);
                ++running;
                changed.notify_all();
                if (changed.wait_for(lock, 10s, [&] { return running == count; })) ++sawAll;
            });
        }
        pool.waitUntilIdle();
        EXPECT_EQ(sawAll.load(), count);
        // Idle threads take the next works.
        std::atomic<int> done{0};
        for (int i = 0; i < count; ++i) pool.runAtOnce([&done] { ++done; });
        pool.waitUntilIdle();
        EXPECT_EQ(done.load(), count);
    }
}

TEST(RequestPool, LimitedWorksRunAFewAtATimeInArrivalOrder) {
    const size_t limit = 3;
    std::mutex mutex;
    std::condition_variable changed;
    size_t running = 0, mostRunning = 0;
    bool open = false;
    std::vector<int> started;
    RequestPool pool(limit);
    EXPECT_EQ(pool.limit(), limit);
    EXPECT_GE(RequestPool().limit(), 2u);
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        pool.run(std::to_string(i), [&, i] {
            std::unique_lock lock(mutex);
            started.push_back(i);
            mostRunning = std::max(mostRunning, ++running);
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return open; });
            --running;
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == limit; }));
    }
    // Work "30" is cancelled while it waits: it starts at once, outside the limit.
    EXPECT_TRUE(pool.startNow("30"));
    EXPECT_FALSE(pool.startNow("none"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == limit + 1; }));
        EXPECT_EQ(started.back(), 30);
        open = true;
        changed.notify_all();
    }
    pool.waitUntilIdle();
    EXPECT_EQ(mostRunning, limit + 1);
    ASSERT_EQ(started.size(), size_t(count));
    // The first to arrive were the first to run.
    std::vector<int> first(started.begin(), started.begin() + limit);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
}

TEST(JobRegistry, MarksStayUntilReleased) {
    JobRegistry registry;
    EXPECT_FALSE(registry.isCancelled("a"));
    registry.begin("a");
    registry.cancel("a");
    registry.cancel("a");
    EXPECT_TRUE(registry.isCancelled("a"));
    EXPECT_FALSE(registry.isCancelled("A")) << "ids compare as exact strings";
    registry.release("a");
    EXPECT_FALSE(registry.isCancelled("a"));
    registry.release("never");
    EXPECT_FALSE(registry.isCancelled("never"));
}

// A cancel that comes before its request stops the request if it arrives within the mark's
// lifetime; marks that no request claims are forgotten after it, and only so many are kept.
TEST(JobRegistry, AMarkNoRequestClaimsIsForgotten) {
    foundation::VirtualClock clock(100);
    JobRegistry registry(clock);
    registry.cancel("early");
    registry.cancel("never");
    clock.advance(JobRegistry::kUnclaimedLifetime - 0.5);
    EXPECT_TRUE(registry.isCancelled("early"));
    registry.begin("early");
    clock.advance(60);
    EXPECT_TRUE(registry.isCancelled("early")) << "a claimed mark lasts as long as its request";
    EXPECT_FALSE(registry.isCancelled("never"));
    registry.release("early");
    EXPECT_FALSE(registry.isCancelled("early"));

    // A request with a forgotten mark's id runs; so does a request after a cancel of a finished one.
    registry.begin("late");
    registry.release("late");
    registry.cancel("late");
    clock.advance(JobRegistry::kUnclaimedLifetime);
    registry.begin("late");
    EXPECT_FALSE(registry.isCancelled("late"));
    registry.release("late");

    for (int i = 0; i < 5000; ++i) registry.cancel("nobody-" + std::to_string(i));
    EXPECT_EQ(registry.markCount(), JobRegistry::kMaxUnclaimed);
    EXPECT_TRUE(registry.isCancelled("nobody-4999"));
    EXPECT_FALSE(registry.isCancelled("nobody-0"));
    clock.advance(JobRegistry::kUnclaimedLifetime);
    registry.cancel("one-more");
    EXPECT_EQ(registry.markCount(), 1u);
}

// A cancel or a request's arrival that runs out of memory leaves the registry as it was: no mark that
// nothing would forget (and that would stop a request arriving with its id much later), and no
// request counted as running that never ends.
TEST(JobRegistry, RunningOutOfMemoryLeavesItAsItWas) {
    foundation::VirtualClock clock(100);
    JobRegistry registry(clock);
    // Nothing is marked or running for `id` once the marks a cancel may keep have expired.
    const auto expectNothingFor = [&](const std::string& id) {
        clock.advance(JobRegistry::kUnclaimedLifetime);
        registry.begin(id);
        EXPECT_FALSE(registry.isCancelled(id));
        registry.release(id);
        EXPECT_EQ(registry.markCount(), 0u);
    };
    testsupport::eachAllocationFailing([&] { registry.cancel("early"); },
                                       [&](bool threw, bool) {
                                           EXPECT_EQ(registry.markCount(), threw ? 0u : 1u);
                                           expectNothingFor("early");
                                       });
    testsupport::eachAllocationFailing([&] { registry.begin("a"); },
                                       [&](bool threw, bool) {
                                           if (!threw) registry.release("a");
                                           registry.cancel("a");
                                           expectNothingFor("a");
                                       });
}

// A request that runs out of memory on its way in (its envelope read, its cancellation mark taken,
// its place in the pool) fails with its method's failure code, or is dropped when not even its
// envelope could be read; a cancel still succeeds. Nothing of it stays behind, and the dispatcher
// goes on and ends. Its ids are large, so that each copy of them fails in turn.
TEST(Dispatcher, ARequestThatRunsOutOfMemoryOnItsWayInLeavesNothingBehind) {
    constexpr size_t kLarge = size_t{1} << 16;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    const foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);
    ResponseWriter writer(writeEnd.get());
    foundation::VirtualClock clock(100);
    JobRegistry registry(clock);
    const auto replies = [&] {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, size_t(n));
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(bytes.substr(at, end - at));
        return lines;
    };
    const std::string job(kLarge, 'j'), canceller(kLarge, 'c');
    const std::string missing = "/nonexistent/clip.mp4";
    const struct {
        std::string line;
        std::string reply;  // what the reply starts with, when there is one
    } cases[] = {
        {R"({"id":")" + job + R"(","method":"thumbnails","params":{"path":")" + missing +
             R"(","ticks":[0],"width":32,"height":32,"exact":false}})",
         R"({"id":")" + job + R"(","ok":false,"error":{"code":"thumbnails-failed")"},
        {R"({"id":")" + job + R"(","method":"probe","params":{"path":")" + missing + R"("}})",
         R"({"id":")" + job + R"(","ok":false,"error":{"code":"probe-failed")"},
        {R"({"id":")" + canceller + R"(","method":"cancel","params":{"jobId":")" + job + R"("}})",
         R"({"id":")" + canceller + R"(","ok":true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(c.line.find("method"), 20));
        std::unique_ptr<LineQueue> lines;
        std::unique_ptr<Dispatcher> dispatcher;
        const auto prepare = [&] {
            dispatcher.reset();
            lines = std::make_unique<LineQueue>();
            lines->push(c.line);
            lines->close();
            dispatcher = std::make_unique<Dispatcher>(writer, registry, *lines);
        };
        prepare();
        const size_t failures = testsupport::eachAllocationFailing(
            [&] { dispatcher->run(); },
            [&](bool threw, bool) {
                EXPECT_FALSE(threw);
                const auto written = replies();
                EXPECT_LE(written.size(), 1u);
                for (const auto& reply : written) EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
                clock.advance(JobRegistry::kUnclaimedLifetime);
                registry.begin(job);
                EXPECT_FALSE(registry.isCancelled(job)) << "a mark or a running request was left";
                registry.release(job);
                prepare();
            },
            kLarge);
        EXPECT_GT(failures, 0u);
    }
}

// Work for which no thread can be started (for want of memory) is not taken: the pool stays as it
// was, the next work runs, and the wait for all to end does not wait for the work never taken. A
// waiting work that cannot be started at once keeps its place in line.
TEST(RequestPool, WorkThatCannotGetAThreadLeavesItAsItWas) {
    enum class Hand { run, runAtOnce, startNow };
    for (const Hand hand : {Hand::run, Hand::runAtOnce, Hand::startNow}) {
        SCOPED_TRACE(int(hand));
        std::atomic<int> ran{0};
        const std::function<void()> work = [&ran] { ++ran; };
        // Holds the pool's one limited thread, so that a work named "waiting" waits for its turn.
        auto release = std::make_shared<foundation::Completion<bool>>();
        std::unique_ptr<RequestPool> pool;
        const auto prepare = [&] {
            pool = std::make_unique<RequestPool>(1);
            if (hand != Hand::startNow) return;
            release = std::make_shared<foundation::Completion<bool>>();
            pool->run("blocker", [release] { release->wait(); });
            pool->run("waiting", work);
        };
        prepare();
        testsupport::eachAllocationFailing(
            [&] {
                if (hand == Hand::run) pool->run("a", work);
                if (hand == Hand::runAtOnce) pool->runAtOnce(work);
                if (hand == Hand::startNow) pool->startNow("waiting");
            },
            [&](bool threw, bool) {
                const int before = ran;
                if (hand == Hand::startNow) release->resolve(true);
                // A pool that counts a work it never took would wait for ever: given up after a
                // while, and left to the process.
                auto idle = std::make_shared<foundation::Completion<bool>>();
                RequestPool* waited = pool.get();
                std::thread([waited, idle] {
                    waited->waitUntilIdle();
                    idle->resolve(true);
                }).detach();
                if (!idle->waitFor(std::chrono::seconds(20))) {
                    ADD_FAILURE() << "the pool waits for a work it never took";
                    (void)pool.release();
                    prepare();
                    return;
                }
                EXPECT_EQ(ran - before, hand == Hand::startNow ? 1 : (threw ? 0 : 1));
                if (hand != Hand::startNow) {
                    pool->run("next", work);
                    pool->waitUntilIdle();
                    EXPECT_EQ(ran - before, threw ? 1 : 2);
                }
                prepare();
            });
        release->resolve(true);
    }
}

}  // namespace
}  // namespace kiv::media_helper
