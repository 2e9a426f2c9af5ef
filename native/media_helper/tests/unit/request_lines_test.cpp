// The pieces between standard input and the requests: line reading, the line queue, the threads
// that run requests, and the cancellation marks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/line_reader.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media_helper/job_registry.hpp"
#include "kiv/media_helper/line_queue.hpp"
#include "kiv/media_helper/request_pool.hpp"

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

}  // namespace
}  // namespace kiv::media_helper
