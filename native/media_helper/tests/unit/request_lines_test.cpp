// The pieces between standard input and the requests: line reading, the line queue, the threads
// that run requests, the cancellation marks, and the dispatcher that joins them and hands each
// request to its thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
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
#include "kiv/testsupport/output_collector.hpp"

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
        readEnd.get(), limit, "method", [&lines](std::string line) { lines.push_back(std::move(line)); },
        [&lines](const foundation::DroppedLine& line) {
            EXPECT_EQ(line.why, foundation::DroppedLine::Reason::tooLong);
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

// The next line of the queue, or nothing at its end.
std::optional<std::string> popLine(LineQueue& queue) {
    auto entry = queue.pop();
    if (!entry) return std::nullopt;
    return std::get<std::string>(std::move(*entry));
}

TEST(LineQueue, HandsOutQueuedLinesAfterCloseAndDropsLaterOnes) {
    LineQueue queue;
    EXPECT_TRUE(queue.push("a"));
    EXPECT_TRUE(queue.push("b"));
    queue.close();
    EXPECT_FALSE(queue.push("after"));
    EXPECT_EQ(popLine(queue), "a");
    EXPECT_EQ(popLine(queue), "b");
    EXPECT_EQ(popLine(queue), std::nullopt);
    queue.close();
    EXPECT_EQ(popLine(queue), std::nullopt);
}

TEST(LineQueue, PopWaitsForALineOrTheClose) {
    LineQueue queue;
    std::thread producer([&queue] {
        std::this_thread::sleep_for(20ms);
        queue.push("late");
        std::this_thread::sleep_for(20ms);
        queue.close();
    });
    EXPECT_EQ(popLine(queue), "late");
    EXPECT_EQ(popLine(queue), std::nullopt);
    producer.join();
}

// The lines read ahead count until their requests begin: a push that would pass the bound waits
// until one has begun (the reading thread stops), a line longer than the bound passes alone, and
// the close lets a waiting push go, dropping its line.
TEST(LineQueue, APushWaitsWhileTheLinesReadAheadFillTheBound) {
    const auto counted = [](std::size_t bytes) { return bytes + LineQueue::kEntryOverhead; };
    LineQueue queue(counted(100) * 2);
    std::atomic<int> pushed{0};
    std::atomic<bool> lastTaken{true};
    std::thread reader([&] {
        for (const std::size_t bytes : std::vector<std::size_t>{100, 100, 100, 1000}) {
            const bool taken = queue.push(std::string(bytes, 'x'));
            if (bytes == 1000) lastTaken = taken;
            ++pushed;
        }
    });
    // How many lines have been pushed once the count has been reached (or a while has passed) and
    // the reading has had time to go on.
    const auto settled = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pushed < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        return pushed.load();
    };
    EXPECT_EQ(settled(2), 2) << "the third line waits for room";
    EXPECT_EQ(queue.waiting(), counted(100) * 2);
    // Taken from the queue is not begun: the lines waiting for their turn still count.
    ASSERT_EQ(queue.pop()->index(), 0u);
    EXPECT_EQ(settled(2), 2);
    queue.begun(counted(100));
    EXPECT_EQ(settled(3), 3);
    queue.begun(counted(100));
    queue.pop();
    queue.pop();
    queue.begun(counted(100));
    EXPECT_EQ(settled(4), 4) << "a line longer than the bound passes alone";
    EXPECT_EQ(queue.waiting(), counted(1000));
    reader.join();
    EXPECT_TRUE(lastTaken);

    // A push waiting for room when the queue closes drops its line.
    std::thread late([&] { lastTaken = queue.push(std::string(10, 'y')); });
    std::this_thread::sleep_for(50ms);
    queue.close();
    late.join();
    EXPECT_FALSE(lastTaken);
    EXPECT_EQ(popLine(queue), std::string(1000, 'x'));
    EXPECT_EQ(popLine(queue), std::nullopt);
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

// Works run together only while their weights (their lines' lengths) stay within the pool's; one
// heavier than that runs alone, and those behind it wait their turn.
TEST(RequestPool, WorksRunTogetherOnlyWithinTheWeight) {
    std::mutex mutex;
    std::size_t running = 0;
    std::map<std::string, std::size_t> runningAtStart;
    {
        RequestPool pool(4, {}, 10);
        const std::vector<std::pair<std::string, std::size_t>> works = {
            {"a", 6}, {"b", 6}, {"c", 2}, {"d", 20}, {"e", 1}};
        for (const auto& [name, weight] : works) {
            EXPECT_TRUE(pool.run(
                name,
                [&, name, weight] {
                    {
                        std::lock_guard guard(mutex);
                        running += weight;
                        runningAtStart[name] = running;
                    }
                    std::this_thread::sleep_for(50ms);
                    std::lock_guard guard(mutex);
                    running -= weight;
                },
                weight));
        }
    }
    ASSERT_EQ(runningAtStart.size(), 5u);
    EXPECT_EQ(runningAtStart["a"], 6u);
    EXPECT_LE(std::max(runningAtStart["b"], runningAtStart["c"]), 8u) << "b waits for a, c behind it";
    EXPECT_EQ(runningAtStart["d"], 20u) << "alone";
    EXPECT_EQ(runningAtStart["e"], 1u) << "after d";
}

// Request threads as a test wants them: at most `allowed` start (the next fails as thread creation
// does when the system has no room for another thread), and each waits for the gate to open before
// it serves.
class Threads {
  public:
    explicit Threads(int allowed) : allowed_(allowed) {}

    ThreadStarter starter() {
        return [this](std::string name, std::function<void()> work) {
            if (allowed_-- <= 0)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return foundation::Worker(std::move(name), [this, work = std::move(work)] {
                {
                    std::unique_lock lock(mutex_);
                    opened_.wait(lock, [this] { return open_; });
                }
                work();
            });
        };
    }
    void open() {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::atomic<int> allowed_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// When no thread can be started, a work that no thread can take is refused at once and never run;
// one that a thread already there can take waits for it, and a work cancelled while it waits keeps
// its place when it cannot have a thread of its own.
TEST(RequestPool, AWorkNoThreadCanTakeIsRefusedAndTheOthersWaitTheirTurn) {
    std::mutex mutex;
    std::vector<std::string> ran;
    const auto work = [&](std::string name) {
        return [&, name] {
            std::lock_guard guard(mutex);
            ran.push_back(name);
        };
    };
    {
        Threads none(0);
        RequestPool pool(2, none.starter());
        EXPECT_FALSE(pool.run("a", work("a")));
        EXPECT_FALSE(pool.runAtOnce(work("b")));
        pool.waitUntilIdle();
    }
    EXPECT_TRUE(ran.empty());

    Threads one(1);
    {
        RequestPool pool(2, one.starter());
        EXPECT_TRUE(pool.run("first", work("first")));
        EXPECT_TRUE(pool.run("second", work("second")));
        EXPECT_TRUE(pool.run("third", work("third")));
        EXPECT_FALSE(pool.startNow("third"));
        EXPECT_FALSE(pool.runAtOnce(work("at once")));
        one.open();
        pool.waitUntilIdle();
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

// A dispatcher in this process, fed through its line queue, its replies read from a pipe.
class DispatcherRun {
  public:
    DispatcherRun(LineQueue& lines, DispatcherOptions options,
                  const foundation::Clock& clock = foundation::HostClock::shared())
        : lines_(lines), registry_(clock) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        writeEnd_.reset(fds[1]);
        writer_ = std::make_unique<ResponseWriter>(writeEnd_.get());
        replies_.start(foundation::UniqueFd(fds[0]));
        dispatcher_ = std::make_unique<Dispatcher>(*writer_, registry_, lines_, std::move(options));
        running_ = std::thread([this] { dispatcher_->run(); });
    }
    ~DispatcherRun() { finish(); }

    std::optional<std::string> nextReply() { return replies_.nextLine(10s); }
    JobRegistry& registry() { return registry_; }
    // Ends the input and waits for the dispatcher to have answered everything.
    void finish() {
        if (!running_.joinable()) return;
        lines_.close();
        running_.join();
        writeEnd_.reset();
        replies_.join();
    }

  private:
    LineQueue& lines_;
    JobRegistry registry_;
    foundation::UniqueFd writeEnd_;
    std::unique_ptr<ResponseWriter> writer_;
    testsupport::OutputCollector replies_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::thread running_;
};

DispatcherOptions optionsWith(ThreadStarter startThread, std::size_t concurrentRequests = 0) {
    DispatcherOptions options;
    options.startThread = std::move(startThread);
    options.concurrentRequests = concurrentRequests;
    return options;
}

std::string request(const std::string& id, const std::string& method, const std::string& params = "{}") {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}";
}

const std::string kMissing =
    R"({"path":"/nonexistent/clip.mp4","ticks":[0],"width":8,"height":8,"exact":false})";

// The reading stops once the lines waiting for their requests to begin reach the bound, here three
// probes waiting for the one request thread; every request is answered once the thread serves.
TEST(Dispatcher, ReadsAheadOnlyAsFarAsTheBoundWhileRequestsWait) {
    const auto line = [](int i) { return request(std::to_string(100 + i), "probe", kMissing); };
    const std::size_t bound = 3 * LineQueue::countOf(line(0));
    LineQueue lines(bound);
    Threads threads(1);
    DispatcherRun run(lines, optionsWith(threads.starter(), 1));
    std::atomic<int> pushed{0};
    std::thread reader([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(lines.push(line(i)));
            ++pushed;
        }
    });
    // The reader stops at the bound: three lines in, the fourth waiting for room. A reader that went
    // past it would push them all; one the machine has not run yet is waited for.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pushed < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pushed, 3);
    EXPECT_EQ(lines.waiting(), bound);
    threads.open();
    reader.join();
    std::set<std::string> answered;
    for (int i = 0; i < 20; ++i) {
        const auto reply = run.nextReply();
        ASSERT_TRUE(reply) << "only " << i << " replies";
        EXPECT_NE(reply->find(R"("ok":false,"error":{"code":"probe-failed")"), std::string::npos) << *reply;
        answered.insert(reply->substr(0, 11));
    }
    EXPECT_EQ(answered.size(), 20u);
    run.finish();
    EXPECT_EQ(lines.waiting(), 0u);
}

// A request that no thread can be started for fails as that request with its method's failure; a
// cancel always answers, also when the request it releases can have no thread of its own.
TEST(Dispatcher, ARequestWithoutAThreadFailsAsItselfAndACancelAlwaysAnswers) {
    const std::string noMemory = R"(","message":"There is not enough memory for this request."}})";
    {
        LineQueue lines;
        Threads none(0);
        DispatcherRun run(lines, optionsWith(none.starter()));
        const std::vector<std::pair<std::string, std::string>> cases = {
            {request("p", "probe", kMissing),
             R"({"id":"p","ok":false,"error":{"code":"probe-failed)" + noMemory},
            {request("t", "thumbnails", kMissing),
             R"({"id":"t","ok":false,"error":{"code":"thumbnails-failed)" + noMemory},
            {request("e", "audio.envelope", R"({"path":"a","cachePath":"b"})"),
             R"({"id":"e","ok":false,"error":{"code":"envelope-failed)" + noMemory},
            {request("k", "photos.pick", R"({"directory":"/"})"),
             R"({"id":"k","ok":false,"error":{"code":"photos-pick-failed)" + noMemory},
            {request("c", "cancel", R"({"jobId":"t"})"), R"({"id":"c","ok":true,"result":null})"},
        };
        for (const auto& [line, reply] : cases) {
            lines.push(line);
            EXPECT_EQ(run.nextReply(), reply);
        }
    }
    {
        // The one request thread is held; the second thumbnails request waits for it, and its
        // cancel can start it on no thread of its own.
        LineQueue lines;
        Threads one(1);
        DispatcherRun run(lines, optionsWith(one.starter()));
        lines.push(request("t0", "thumbnails", kMissing));
        lines.push(request("t1", "thumbnails", kMissing));
        lines.push(request("c", "cancel", R"({"jobId":"t1"})"));
        EXPECT_EQ(run.nextReply(), R"({"id":"c","ok":true,"result":null})");
        one.open();
        std::set<std::string> answered;
        for (int i = 0; i < 2; ++i) {
            const auto reply = run.nextReply();
            ASSERT_TRUE(reply);
            answered.insert(reply->substr(0, 10));
        }
        EXPECT_EQ(answered, (std::set<std::string>{R"({"id":"t0")", R"({"id":"t1")"}));
    }
}

// Whatever a request's work throws (running out of memory, a thread the system has no room for,
// any other exception, or something that is none) fails that request alone with its method's failure
// code, exactly once; a cancel still succeeds and a shutdown still shuts down. The request no longer
// counts as running: a cancel of its id afterwards is forgotten like one for a request that ended.
TEST(Dispatcher, WhateverTheWorkThrowsFailsItsRequestAlone) {
    const std::string noMemory = "There is not enough memory for this request.";
    const std::string stopped(kRequestStopped);
    const struct {
        const char* what;
        std::function<void()> raise;
        const std::string& text;
    } throws[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, noMemory},
        {"no thread",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         noMemory},
        {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::io_error)); }, stopped},
        {"length_error", [] { throw std::length_error("vector::reserve"); }, stopped},
        {"no exception", [] { throw 7; }, stopped},
    };
    const auto failed = [](const std::string& id, const std::string& code, const std::string& text) {
        return R"({"id":")" + id + R"(","ok":false,"error":{"code":")" + code + R"(","message":")" + text +
               R"("}})";
    };
    const struct {
        std::string line;
        std::string code;  // empty: the request succeeds
    } requests[] = {
        {request("t", "thumbnails", kMissing), "thumbnails-failed"},
        {request("e", "audio.envelope", R"({"path":"a","cachePath":"b"})"), "envelope-failed"},
        {request("p", "probe", kMissing), "probe-failed"},
        {request("h", "handshake"), "bad-request"},
        {request("c", "cancel", R"({"jobId":"t"})"), ""},
        {request("s", "shutdown"), ""},
    };
    for (const auto& thrown : throws) {
        for (const auto& r : requests) {
            const std::string id = r.line.substr(7, 1);
            SCOPED_TRACE(std::string(thrown.what) + " in " + r.line);
            foundation::VirtualClock clock(100);
            LineQueue lines;
            DispatcherOptions options;
            options.workBegins = [&](const std::string&) { thrown.raise(); };
            DispatcherRun run(lines, options, clock);
            ASSERT_TRUE(lines.push(r.line));
            EXPECT_EQ(run.nextReply(), r.code.empty() ? R"({"id":")" + id + R"(","ok":true,"result":null})"
                                                      : failed(id, r.code, thrown.text));
            // The queue is closed once a shutdown has answered, and open otherwise.
            EXPECT_EQ(lines.push(std::string("{}")), id != "s");
            run.finish();
            EXPECT_EQ(run.nextReply(), std::nullopt) << "a second answer";
            JobRegistry& registry = run.registry();
            registry.cancel(id);
            clock.advance(JobRegistry::kUnclaimedLifetime);
            registry.begin(id);
            EXPECT_FALSE(registry.isCancelled(id)) << "the request still counts as running";
            registry.release(id);
        }
    }
}

// A line that could not be kept (longer than a request may be, or too large for the memory left)
// whose head names a cancel succeeds, marking nothing, and one whose head names a shutdown shuts
// the helper down as a shutdown does; any other fails as the request its head names.
TEST(Dispatcher, ALineNotKeptWhoseHeadNamesCancelOrShutdownDoesWhatTheyDo) {
    using Reason = foundation::DroppedLine::Reason;
    const auto dropped = [](const std::string& head, Reason why) {
        return foundation::DroppedLine::of(head, why, "method");
    };
    LineQueue lines;
    DispatcherRun run(lines, {});
    const std::pair<foundation::DroppedLine, std::string> cases[] = {
        {dropped(R"({"id":"p","method":"probe","params":{"path":"xxxx)", Reason::tooLong),
         R"({"id":"p","ok":false,"error":{"code":"bad-request","message":"The line is longer than 64 MiB."}})"},
        {dropped(R"({"id":"c","method":"cancel","params":{"jobId":"t","pad":"xxxx)", Reason::tooLong),
         R"({"id":"c","ok":true,"result":null})"},
        {dropped(R"({"id":"m","method":"cancel","params":{"jobId":"t","pad":"xxxx)", Reason::outOfMemory),
         R"({"id":"m","ok":true,"result":null})"},
        {dropped(R"({"id":"q","method":"probe","params":{"path":"xxxx)", Reason::outOfMemory),
         R"({"id":"q","ok":false,"error":{"code":"probe-failed","message":"There is not enough memory for this request."}})"},
        {dropped(R"({"id":"s","method":"shutdown","params":{"pad":"xxxx)", Reason::tooLong),
         R"({"id":"s","ok":true,"result":null})"},
    };
    for (const auto& [line, reply] : cases) {
        ASSERT_TRUE(lines.push(line));
        EXPECT_EQ(run.nextReply(), reply);
    }
    EXPECT_FALSE(lines.push(request("h", "handshake"))) << "the shutdown did not shut down";
    run.finish();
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

// The reply written where not even its line can be made is the line the encoder would have made of
// the same reply, ids that need escaping and longer than its buffer included.
TEST(ResponseWriter, TheReplyMadeWithoutMemoryIsTheLineTheEncoderMakes) {
    const std::vector<std::string> ids{"1", "a\"b\\c/d\n\x01\x7f", "\xE6\x97\xA5", std::string(2000, 'i')};
    for (const std::string& id : ids) {
        for (const bool fails : {true, false}) {
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            const foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
            ResponseWriter writer(writeEnd.get());
            writer.sendWithoutMemory(id, fails ? "probe-failed" : "", fails ? "Long \"text\"/x" : "");
            const auto expected =
                encodeResponse(fails ? Response::failure(id, "probe-failed", "Long \"text\"/x")
                                     : Response::success(id, EmptyResult{}));
            ASSERT_TRUE(expected.ok());
            std::string line(expected->size() + 1, '\0');
            ASSERT_EQ(::read(readEnd.get(), line.data(), line.size()), ssize_t(line.size()));
            EXPECT_EQ(line, *expected + "\n");
        }
    }
}

// A request that runs out of memory on its way in (its envelope read, its cancellation mark taken,
// its place in the pool, its answer made) fails with its method's failure code; a cancel still
// succeeds. Each gets exactly one answer, nothing of it stays behind, and the dispatcher goes on and
// ends. Its ids are large, so that each copy of them fails in turn, but within the head of a line
// that is read for them where the line cannot be.
TEST(Dispatcher, ARequestThatRunsOutOfMemoryOnItsWayInLeavesNothingBehind) {
    constexpr size_t kLarge = foundation::LineReader::kHeadLimit - 1024;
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
                EXPECT_EQ(written.size(), 1u) << "a request was left without its answer, or got two";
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

// Once the memory has run out for good, every reply still goes out, made without memory, in the shape
// of a failure with the method's code ("bad-request" for a method without one): a handshake is never
// told it succeeded with nothing. A cancel, which does what it is asked all the same, still succeeds.
TEST(Dispatcher, EveryReplyMadeWithoutMemoryIsAFailureButACancels) {
    constexpr size_t kLarge = foundation::LineReader::kHeadLimit - 1024;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    const foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 20);
    ResponseWriter writer(writeEnd.get());
    foundation::VirtualClock clock(100);
    JobRegistry registry(clock);
    const std::string id(kLarge, 'i');
    const struct {
        std::string method;
        std::string params;
        std::string reply;  // what the reply made without memory starts with, after the id
    } cases[] = {
        {"handshake", "{}", R"(","ok":false,"error":{"code":"bad-request","message":")"},
        {"probe", R"({"path":"/nonexistent/clip.mp4"})", R"(","ok":false,"error":{"code":"probe-failed")"},
        {"cancel", R"({"jobId":"x"})", R"(","ok":true)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string line =
            R"({"id":")" + id + R"(","method":")" + c.method + R"(","params":)" + c.params + "}";
        const std::string expected = R"({"id":")" + id + c.reply;
        std::unique_ptr<LineQueue> lines;
        std::unique_ptr<Dispatcher> dispatcher;
        const auto prepare = [&] {
            dispatcher.reset();
            lines = std::make_unique<LineQueue>();
            lines->push(line);
            lines->close();
            dispatcher = std::make_unique<Dispatcher>(writer, registry, *lines);
        };
        prepare();
        size_t madeWithoutMemory = 0;
        testsupport::eachAllocationFailing(
            [&] { dispatcher->run(); },
            [&](bool threw, bool failed) {
                EXPECT_FALSE(threw);
                std::string bytes;
                char buffer[65536];
                for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
                    bytes.append(buffer, size_t(n));
                // Where not even the id could be kept, there is nobody to answer.
                EXPECT_LE(std::count(bytes.begin(), bytes.end(), '\n'), 1) << "two answers";
                const bool answered = !bytes.empty();
                if (failed && answered && bytes.starts_with(expected)) ++madeWithoutMemory;
                if (answered && c.method == "cancel") {
                    EXPECT_TRUE(bytes.starts_with(expected));
                }
                if (c.method != "cancel") {
                    EXPECT_EQ(bytes.find(R"("ok":true,"result":null)"), std::string::npos)
                        << "a failure reported as a success";
                }
                prepare();
            },
            kLarge, true);
        EXPECT_GT(madeWithoutMemory, 0u);
    }
}

// Work that runs out of memory on its way into the pool is not taken: the pool stays as it was, the
// next work runs, and the wait for all to end does not wait for the work never taken. A waiting work
// that cannot be started at once keeps its place in line.
TEST(RequestPool, WorkThatRunsOutOfMemoryOnItsWayInLeavesItAsItWas) {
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
            EXPECT_TRUE(pool->run("blocker", [release] { release->wait(); }));
            EXPECT_TRUE(pool->run("waiting", work));
        };
        prepare();
        bool taken = true;
        testsupport::eachAllocationFailing(
            [&] {
                if (hand == Hand::run) taken = pool->run("a", work);
                if (hand == Hand::runAtOnce) taken = pool->runAtOnce(work);
                if (hand == Hand::startNow) pool->startNow("waiting");
            },
            [&](bool threw, bool) {
                EXPECT_FALSE(threw);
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
                EXPECT_EQ(ran - before, hand == Hand::startNow ? 1 : (taken ? 1 : 0));
                if (hand != Hand::startNow) {
                    EXPECT_TRUE(pool->run("next", work));
                    pool->waitUntilIdle();
                    EXPECT_EQ(ran - before, taken ? 2 : 1);
                }
                taken = true;
                prepare();
            });
        release->resolve(true);
    }
}

}  // namespace
}  // namespace kiv::media_helper
