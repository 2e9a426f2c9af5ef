/*
 * Checks how a task starts, suspends, passes on its result or exception, and frees its frame. Most
 * tests park a coroutine on a hand-opened gate, so each step happens at a known point without
 * timing. Shared pointer counts show whether a frame is still alive. The last test moves a
 * coroutine from a worker thread to the main loop, then repeats the hand-over with no loop
 * installed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/plain_main_loop.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;

// A suspension the test ends by hand.
struct Gate {
    std::coroutine_handle<> waiter;
    // Never ready, so each co_await on the gate suspends until open().
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { waiter = handle; }
    void await_resume() const noexcept {}
    // The handle is cleared before resuming, since the resumed coroutine may wait on the same gate
    // again and store a new one. A coroutine must be waiting when this is called.
    void open() { std::exchange(waiter, {}).resume(); }
};

// Each test runs on a plain main loop of its own.
class TaskTest : public ::testing::Test {
  protected:
    TaskTest() { installMainLoop(loop_); }
    ~TaskTest() override { installMainLoop(nullptr); }

    // Built on the test's thread, which therefore counts as the loop's thread.
    std::shared_ptr<PlainMainLoop> loop_ = std::make_shared<PlainMainLoop>();
};

TEST_F(TaskTest, StartsWhenCalledAndRunsUntilItsFirstSuspension) {
    std::vector<std::string> steps;
    Gate gate;
    // References are passed as parameters, which are kept in the coroutine's frame; captures would
    // stay in the lambda object and be lost if it went first.
    auto body = [](std::vector<std::string>& steps, Gate& gate) -> Task<> {
        steps.push_back("before");
        co_await gate;
        steps.push_back("after");
    };
    Task<> task = body(steps, gate);
    EXPECT_EQ(steps, std::vector<std::string>{"before"});
    EXPECT_FALSE(task.isReady());
    gate.open();
    EXPECT_EQ(steps, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(task.isReady());
}

TEST_F(TaskTest, AwaitingGivesTheValueWhetherTheTaskFinishedAlreadyOrLater) {
    Gate gate;
    auto inner = [](Gate* gate) -> Task<std::unique_ptr<std::string>> {
        // A null gate lets the task finish before the call returns; otherwise it suspends here
        // first.
        if (gate) co_await *gate;
        co_return std::make_unique<std::string>(gate ? "later" : "at once");
    };
    std::vector<std::string> seen;
    auto outer = [&](Gate* gate) -> Task<> {
        // The value is move-only: it is moved out of the finished task.
        std::unique_ptr<std::string> value = co_await inner(gate);
        seen.push_back(*value);
        Task<std::unique_ptr<std::string>> kept = inner(nullptr);
        // Awaits a named task that has already finished, where the await above takes a temporary.
        seen.push_back(*co_await kept);
    };
    Task<> first = outer(nullptr);
    Task<> second = outer(&gate);
    // The first call ran through and added both entries; the second is still parked inside its
    // first inner task and has added none.
    EXPECT_EQ(seen, (std::vector<std::string>{"at once", "at once"}));
    gate.open();
    // Opening the gate resumes the inner task, and its end resumes the outer one, all within
    // open().
    EXPECT_EQ(seen, (std::vector<std::string>{"at once", "at once", "later", "at once"}));
    EXPECT_TRUE(first.isReady() && second.isReady());
}

TEST_F(TaskTest, AwaitingATaskThatThrewRethrowsItsException) {
    Gate gate;
    auto failing = [](Gate* gate) -> Task<int> {
        if (gate) co_await *gate;
        throw std::runtime_error(gate ? "thrown later" : "thrown at once");
        co_return 0;
    };
    auto failingVoid = []() -> Task<> {
        throw std::logic_error("void task");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of being kept for whoever awaits the task.
        co_return;
    };
    std::vector<std::string> caught;
    auto outer = [&](Gate* gate) -> Task<> {
        try {
            co_await failing(gate);
        } catch (const std::runtime_error& error) {
            caught.push_back(error.what());
        }
        try {
            co_await failingVoid();
        } catch (const std::logic_error& error) {
            caught.push_back(error.what());
        }
    };
    Task<> atOnce = outer(nullptr);
    Task<> later = outer(&gate);
    // Only the ungated call has caught anything so far. The gated one waits in its first try
    // block, so its void task has not been started.
    EXPECT_EQ(caught, (std::vector<std::string>{"thrown at once", "void task"}));
    gate.open();
    // The exception thrown after the suspension arrives in the same handler as one thrown at once,
    // and the coroutine then carries on to the second block.
    EXPECT_EQ(caught, (std::vector<std::string>{"thrown at once", "void task", "thrown later", "void task"}));
}

TEST_F(TaskTest, ADroppedTaskFinishesOnItsOwnAndFreesItself) {
    // The token lives in the coroutine's frame: its count falls back once the frame is freed.
    auto token = std::make_shared<int>(0);
    Gate gate;
    bool finished = false;
    auto body = [](std::shared_ptr<int> token, Gate& gate, bool& finished) -> Task<int> {
        co_await gate;
        finished = true;
        co_return *token;
    };
    body(token, gate, finished);  // dropped while suspended
    // One count is the test's own, the other the copy in the suspended frame, which outlived its
    // dropped task.
    EXPECT_EQ(token.use_count(), 2);
    gate.open();
    EXPECT_TRUE(finished);
    EXPECT_EQ(token.use_count(), 1);

    // Dropped after it finished; and dropped while it throws, the exception goes with it.
    {
        // The task is moved while suspended, so the frame now belongs to the second handle and the
        // emptied first one must not free it.
        Task<int> done = body(token, gate, finished), moved = std::move(done);
        // The coroutine finishes while its task is still held; the end of the block then drops the
        // finished task.
        gate.open();
    }
    EXPECT_EQ(token.use_count(), 1);
    auto throwing = [](std::shared_ptr<int>, Gate& gate) -> Task<> {
        co_await gate;
        throw std::runtime_error("nobody listens");
    };
    throwing(token, gate);
    // The exception must not come out of open(), and the frame must still be freed.
    gate.open();
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(TaskTest, ContinuesOnTheMainLoopThroughTheInstalledHandOver) {
    // Atomic because both the worker and the main thread touch them.
    std::atomic<bool> before{true};
    std::atomic<bool> after{false};
    std::atomic<bool> done{false};
    std::vector<std::string> started;
    std::thread worker([&] {
        // The lambda object is gone at the end of this statement, while the coroutine continues
        // later on another thread; its state is therefore passed in as references to locals of the
        // test.
        [](std::atomic<bool>& before, std::atomic<bool>& after, std::atomic<bool>& done) -> Task<> {
            before = isMainThread();
            co_await resumeOnMainThread();
            after = isMainThread();
            done = true;
        }(before, after, done);
        // A started task runs on a later turn, owning what it captured.
        EXPECT_TRUE(startTask([&started, text = std::string(64, 'x')]() -> Task<> {
            // The text is captured by value, so it must stay alive until a later turn runs this
            // body, after the worker has ended.
            started.push_back(text);
            co_return;
        }));
    });
    worker.join();
    // The worker has ended, but no turn has run yet, so the part after the hand-over cannot have
    // happened.
    EXPECT_FALSE(done) << "the rest waits for a turn of the main loop";
    EXPECT_TRUE(started.empty());
    ASSERT_TRUE(processEventsUntil([&] { return done && !started.empty(); }, 10s));
    // The body began on the worker, since a task runs on its caller's thread up to its first
    // suspension.
    EXPECT_FALSE(before);
    EXPECT_TRUE(after);
    EXPECT_EQ(started, std::vector<std::string>{std::string(64, 'x')});

    // Without a main loop nothing is handed over: the coroutine goes on where it is.
    installMainLoop(nullptr);
    EXPECT_FALSE(postToMainThread([] {}));
    bool ranThrough = false;
    [](bool& ranThrough) -> Task<> {
        co_await resumeOnMainThread();
        ranThrough = true;
    }(ranThrough);
    // Already true when the call returns, with no turn of a loop in between.
    EXPECT_TRUE(ranThrough);
}

}  // namespace
}  // namespace kiv::ui
