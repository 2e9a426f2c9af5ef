/*
 * Checks an outcome that is settled once and that several coroutines can wait for. A waiting
 * coroutine runs as soon as it is called, up to its first suspension, so the order of the calls is
 * the order of waiting. The first resolve stores its outcome and resumes the waiters before it
 * returns; later ones change nothing, and a wait after that ends at once. No scheduler is needed
 * for this, except in the test that settles the wait from a timer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/recorder/capture/recording_completion.hpp"
#include "kiv/ui/task.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using foundation::Error;
using foundation::Status;

// What one waiter saw: "ok" or the error's text.
std::string waiterSaw(const Status& status) {
    return status ? "ok" : status.error().message;
}

// The name is passed by value, so the coroutine keeps its own copy while suspended. The completion
// and the log are references and must outlive the task.
ui::Task<> waitAndRecord(RecordingCompletion& completion, std::string name, std::vector<std::string>& log) {
    const Status outcome = co_await completion.wait();
    log.push_back(name + ": " + waiterSaw(outcome));
}

TEST(RecordingCompletion, ThreeWaitersGetTheFirstOutcomeInTheOrderTheyWaited) {
    RecordingCompletion completion;
    std::vector<std::string> log;
    auto a = waitAndRecord(completion, "a", log);
    auto b = waitAndRecord(completion, "b", log);
    auto c = waitAndRecord(completion, "c", log);
    // All three are suspended by now: nothing is logged before the first resolve.
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(completion.isSettled());

    completion.resolve(Error{"The recording could not start."});
    completion.resolve(Status{});  // later outcomes change nothing
    completion.resolve(Error{"Another failure."});

    EXPECT_TRUE(a.isReady() && b.isReady() && c.isReady());
    EXPECT_EQ(log, (std::vector<std::string>{"a: The recording could not start.",
                                             "b: The recording could not start.",
                                             "c: The recording could not start."}));
    auto late = waitAndRecord(completion, "late", log);
    EXPECT_TRUE(late.isReady());  // settled: no suspension
    EXPECT_EQ(log.back(), "late: The recording could not start.");
}

TEST(RecordingCompletion, SettledSuccessStaysSuccess) {
    RecordingCompletion completion;
    completion.resolve(Status{});  // without waiters it only stores the outcome
    completion.resolve(Error{"Too late."});
    std::vector<std::string> log;
    auto waiter = waitAndRecord(completion, "w", log);
    EXPECT_TRUE(waiter.isReady());
    EXPECT_EQ(log, (std::vector<std::string>{"w: ok"}));
}

// The waiter destroys the completion while resolve is still running on it. So resolve may not
// touch its own members once the last waiter has been resumed.
TEST(RecordingCompletion, ResumedWaiterMayWaitAgainAndDropTheCompletion) {
    auto completion = std::make_unique<RecordingCompletion>();
    std::vector<std::string> log;
    // The lambda takes parameters instead of captures: the lambda object is gone after this
    // statement, while the coroutine is still suspended and keeps its parameters.
    auto again = [](std::unique_ptr<RecordingCompletion>& owner,
                    std::vector<std::string>& log) -> ui::Task<> {
        const Status first = co_await owner->wait();
        const Status second = co_await owner->wait();  // settled now: at once
        log.push_back(waiterSaw(first) + "/" + waiterSaw(second));
        owner.reset();  // the owner replaces its completion as soon as it has the outcome
    }(completion, log);
    completion->resolve(Status{});
    EXPECT_TRUE(again.isReady());
    EXPECT_EQ(log, (std::vector<std::string>{"ok/ok"}));
    EXPECT_EQ(completion, nullptr);
}

TEST(RecordingCompletion, WatchdogOnVirtualTimeSettlesTheWait) {
    ui::VirtualScheduler scheduler;
    RecordingCompletion started;
    std::optional<double> settledAt;
    std::string outcome;
    ui::Timer watchdog =
        scheduler.oneShot(8.0, [&] { started.resolve(Error{"The recording did not start in time."}); });
    auto waiter = [](RecordingCompletion& started, ui::VirtualScheduler& scheduler, std::optional<double>& at,
                     std::string& outcome) -> ui::Task<> {
        const Status status = co_await started.wait();
        at = scheduler.now();
        outcome = waiterSaw(status);
    }(started, scheduler, settledAt, outcome);

    // The clock stops at 7.9 s, just short of the timer. The next step ends at 8.1 s, but the
    // waiter reads 8.0, because the clock stands at the timer's due time while its callback runs.
    scheduler.advance(7.9);
    EXPECT_FALSE(settledAt);
    scheduler.advance(0.2);
    ASSERT_TRUE(settledAt);
    EXPECT_DOUBLE_EQ(*settledAt, 8.0);
    EXPECT_EQ(outcome, "The recording did not start in time.");
}

}  // namespace
}  // namespace kiv::recorder
