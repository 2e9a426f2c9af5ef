/*
 * Checks DecoderSessionBudget against fake session holders, so no hardware decoder is involved.
 * The in-process tests open sessions through makeSession on a virtual clock and then compare the
 * budget's counters, the recorded pauses and the holders' own flags. Calls go both ways: a holder
 * asks the budget for a session, and the budget may call releaseSessionIfIdle on another holder,
 * which reports back through closed(). The budget has to outlive its holders, because their
 * destructors call forget(), so each test declares it first. The last test runs a separate probe
 * process and compares its standard error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/video_frames/decoder_session_budget.hpp"

namespace kiv::video_frames {
namespace {
using media::DecoderStatus;
using video_core::CutoutError;
using video_core::CutoutResult;

// A reader stand-in: a lock, and a session it gives up only when the lock is free.
class FakeHolder : public DecoderSessionHolder {
  public:
    explicit FakeHolder(DecoderSessionBudget& budget) : budget_(budget) {}
    ~FakeHolder() override { budget_.forget(this); }

    bool releaseSessionIfIdle() override {
        // Only tried, so a busy holder answers false at once and the budget moves on. The guard
        // then covers both the flag and the report to the budget.
        std::unique_lock guard(access, std::try_to_lock);
        if (!guard.owns_lock() || !hasSession) return false;
        hasSession = false;
        // Calls back into the budget while the budget is still inside its call to this holder.
        // This report is what lowers the live count.
        budget_.closed(this);
        return true;
    }
    // self must be the shared pointer that owns this very object: the budget is given self here,
    // while closed() and forget() identify the holder by its address.
    CutoutResult<int> open(const std::shared_ptr<FakeHolder>& self) {
        auto session = budget_.makeSession(self, [&]() -> CutoutResult<int> { return 1; });
        if (session) hasSession = true;
        return session;
    }

    std::mutex access;
    bool hasSession = false;

  private:
    DecoderSessionBudget& budget_;
};

struct Fixture {
    // The defaults leave room for ten sessions and inject no refusals, so a test states only the
    // setting it is about.
    explicit Fixture(int64_t limit = 10, int64_t refuseEvery = 0) {
        DecoderSessionBudgetSettings settings;
        settings.limit = limit;
        settings.refuseEvery = refuseEvery;
        // Both callbacks keep this, so a Fixture has to stay where it was built.
        settings.now = [this] { return clock.now(); };
        // Pauses are recorded instead of slept, which keeps the retry tests instant and lets them
        // check the exact lengths.
        settings.pause = [this](double seconds) { pauses.push_back(seconds); };
        // Without a period the tests call sweepIdle() themselves, so sessions are swept only at
        // moments they choose.
        settings.sweepPeriod.reset();
        budget = std::make_unique<DecoderSessionBudget>(std::move(settings));
    }
    std::shared_ptr<FakeHolder> holder() { return std::make_shared<FakeHolder>(*budget); }

    // The clock and the pauses come before the budget so that they are destroyed after it; its
    // callbacks refer to both.
    foundation::VirtualClock clock{100};
    std::vector<double> pauses;
    std::unique_ptr<DecoderSessionBudget> budget;
};

// With a limit of 1, a opens at 100 s and b asks at 102 s. After 2 s unused, a is closed first, so
// the live count goes 1, 0, 1 and the peak stays 1.
TEST(SessionBudget, EvictsAnIdleSessionOfAnotherReaderAtTheLimit) {
    Fixture f(1);
    auto a = f.holder(), b = f.holder();
    ASSERT_TRUE(a->open(a));
    f.clock.advance(2);
    ASSERT_TRUE(b->open(b));
    EXPECT_FALSE(a->hasSession);
    EXPECT_TRUE(b->hasSession);
    EXPECT_EQ(f.budget->evictions(), 1);
    EXPECT_EQ(f.budget->liveSessions(), 1);
    EXPECT_EQ(f.budget->peakSessions(), 1);
    EXPECT_TRUE(f.pauses.empty());
}

// The limit is soft: when no session can be closed, the new one opens anyway, giving 2 live
// sessions with a limit of 1. A session used 0.5 s ago is too recent to be closed for the limit,
// although 2 s was long enough in the test above.
TEST(SessionBudget, OpensAboveTheLimitWhenNothingCanBeClosed) {
    {
        // The other session was used half a second ago.
        Fixture f(1);
        auto a = f.holder(), b = f.holder();
        ASSERT_TRUE(a->open(a));
        f.clock.advance(0.5);
        ASSERT_TRUE(b->open(b));
        EXPECT_TRUE(a->hasSession);
        EXPECT_EQ(f.budget->liveSessions(), 2);
        EXPECT_EQ(f.budget->peakSessions(), 2);
        EXPECT_EQ(f.budget->evictions(), 0);
    }
    {
        // The other reader is busy: its lock is tried, never waited for.
        Fixture f(1);
        auto a = f.holder(), b = f.holder();
        ASSERT_TRUE(a->open(a));
        f.clock.advance(2);
        std::promise<void> locked, done;
        std::thread busy([&] {
            std::lock_guard guard(a->access);
            locked.set_value();
            done.get_future().wait();
        });
        // Waits until the thread really holds a's lock; otherwise b could open first and find a
        // idle.
        locked.get_future().wait();
        // Opened on another thread so that a budget stuck on the lock shows up as a timeout
        // instead of hanging the test.
        auto opening = std::async(std::launch::async, [&] { return b->open(b).ok(); });
        const bool finished = opening.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The lock is released and the thread joined before the assertion. An early return with a
        // joinable thread would end the process, and an opening stuck on the lock could never
        // finish.
        done.set_value();
        busy.join();
        ASSERT_TRUE(finished) << "the budget waited for a busy reader's lock";
        EXPECT_TRUE(opening.get());
        EXPECT_TRUE(a->hasSession);
        EXPECT_EQ(f.budget->liveSessions(), 2);
        EXPECT_EQ(f.budget->peakSessions(), 2);
        EXPECT_EQ(f.budget->evictions(), 0);
    }
}

// Refusing every attempt gives one first try and five retries, hence 6 creations. The injected
// refusal comes before the creation function is called, so created stays 0.
TEST(SessionBudget, RetriesRefusalsWithGrowingPausesAndThenGivesUp) {
    Fixture f(10, 1);
    auto a = f.holder();
    int created = 0;
    auto session = f.budget->makeSession(a, [&]() -> CutoutResult<int> { return ++created; });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              CutoutError::status("Hardware decoder creation", DecoderStatus::notAvailableNow));
    EXPECT_EQ(session.error().errorDescription(), "Hardware decoder creation failed with OSStatus -12913.");
    EXPECT_EQ(created, 0);
    EXPECT_EQ(f.budget->creations(), 6);
    EXPECT_EQ(f.budget->retries(), 5);
    ASSERT_EQ(f.pauses.size(), 5u);
    // Pause n lasts n times 0.03 s, 0.45 s in all. The comparison allows for rounding in the
    // products.
    const double expected[] = {0.03, 0.06, 0.09, 0.12, 0.15};
    for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(f.pauses[i], expected[i], 1e-12);
    EXPECT_EQ(f.budget->liveSessions(), 0);
}

// The count runs across requests rather than starting again with each: six requests and two
// retries make eight attempts.
TEST(SessionBudget, RefusesEveryThirdAttemptOfTheProcess) {
    Fixture f(10, 3);
    auto a = f.holder();
    std::vector<int64_t> createdAt;
    for (int request = 0; request < 6; ++request) {
        auto session = f.budget->makeSession(a, [&]() -> CutoutResult<int> {
            // creations() already includes the attempt being made, so the first value is 1, and
            // refused attempts leave gaps.
            createdAt.push_back(f.budget->creations());
            return 1;
        });
        ASSERT_TRUE(session);
    }
    // Attempts 3 and 6 are refused; each retry takes the next number and goes through.
    EXPECT_EQ(createdAt, (std::vector<int64_t>{1, 2, 4, 5, 7, 8}));
    EXPECT_EQ(f.budget->retries(), 2);
    // Both pauses are 0.03 s because their length starts again with each request.
    EXPECT_EQ(f.pauses, (std::vector<double>{0.03, 0.03}));  // nobody else to close
}

// One live session is far below the limit of 10, so it is the refusal that closes b. The idle time
// required at the limit does not count here: b was used at the same clock time. The attempt after
// the closing counts as a retry but needs no pause.
TEST(SessionBudget, ClosesAnyIdleSessionOfAnotherReaderBeforePausing) {
    Fixture f;
    auto a = f.holder(), b = f.holder();
    ASSERT_TRUE(b->open(b));  // used just now, but idle
    int attempts = 0;
    auto session = f.budget->makeSession(a, [&]() -> CutoutResult<int> {
        if (++attempts == 1)
            return CutoutError::status("Hardware decoder creation", DecoderStatus::notAvailableNow);
        return 7;
    });
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, 7);
    EXPECT_FALSE(b->hasSession);
    EXPECT_EQ(f.budget->evictions(), 1);
    EXPECT_EQ(f.budget->retries(), 1);
    EXPECT_TRUE(f.pauses.empty());
}

// Only notAvailableNow is worth retrying. Other errors come back unchanged after a single call;
// each still counts as a creation, hence 2 for the two errors, but never as a live session.
TEST(SessionBudget, PassesOtherCreationErrorsOnAtOnce) {
    Fixture f;
    auto a = f.holder();
    const CutoutError errors[] = {
        CutoutError::failed("VideoToolbox reports no hardware decoder for source codec mp4v."),
        CutoutError::status("Hardware decoder creation", DecoderStatus::malfunction)};
    for (const CutoutError& error : errors) {
        int calls = 0;
        auto session = f.budget->makeSession(a, [&]() -> CutoutResult<int> {
            ++calls;
            return error;
        });
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), error);
        EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(f.budget->retries(), 0);
    EXPECT_EQ(f.budget->creations(), 2);
    EXPECT_EQ(f.budget->liveSessions(), 0);
}

// The clock starts at 100 s: a opens then, b and c at 103 s. The sweep at 105 s finds a idle for 5
// s and the others for 2 s. At 109 s b has been idle for 6 s, but c only for 4 s because of the
// touch at 105 s.
TEST(SessionBudget, SweepsSessionsIdleForFiveSeconds) {
    Fixture f;
    auto a = f.holder(), b = f.holder(), c = f.holder();
    ASSERT_TRUE(a->open(a));
    f.clock.advance(3);
    ASSERT_TRUE(b->open(b));
    ASSERT_TRUE(c->open(c));
    f.clock.advance(2);
    EXPECT_EQ(f.budget->sweepIdle(), 1);  // a, exactly 5 s
    EXPECT_FALSE(a->hasSession);
    f.budget->touch(c.get());
    f.clock.advance(4);
    {
        std::promise<void> locked, done;
        std::thread busy([&] {
            std::lock_guard guard(b->access);
            locked.set_value();
            done.get_future().wait();
        });
        locked.get_future().wait();
        EXPECT_EQ(f.budget->sweepIdle(), 0);  // b is busy, c was touched 4 s ago
        done.set_value();
        busy.join();
    }
    // With its lock free again, b is closed by the same sweep that had to skip it before.
    EXPECT_EQ(f.budget->sweepIdle(), 1);
    EXPECT_FALSE(b->hasSession);
    EXPECT_TRUE(c->hasSession);
    // Sessions closed by a sweep are not counted as evictions.
    EXPECT_EQ(f.budget->evictions(), 0);
    // A holder that went away without forget() is dropped at the next opening.
    c.reset();
    ASSERT_TRUE(a->open(a));
    EXPECT_EQ(f.budget->liveSessions(), 1);
}

// The sweep thread runs in real time, every 0.01 s, but judges idleness by the virtual clock, so
// advancing that by 5 s is enough to make the session due.
TEST(SessionBudget, StartsItsSweepThreadAtTheFirstOpening) {
    foundation::VirtualClock clock(100);
    DecoderSessionBudgetSettings settings;
    settings.now = [&] { return clock.now(); };
    settings.sweepPeriod = 0.01;
    DecoderSessionBudget budget(std::move(settings));
    EXPECT_FALSE(budget.sweeping());
    auto a = std::make_shared<FakeHolder>(budget);
    ASSERT_TRUE(a->open(a));
    EXPECT_TRUE(budget.sweeping());
    clock.advance(5);
    // Polls for up to about 5 s of real time, because the moment the thread sweeps is not known.
    for (int i = 0; i < 500 && budget.liveSessions() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(budget.liveSessions(), 0);
    // The sweep thread writes hasSession under this lock, so the test takes it before reading.
    std::lock_guard guard(a->access);
    EXPECT_FALSE(a->hasSession);
}

TEST(SessionBudget, ReadsItsSettingsFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> environment;
        int64_t limit;
        int64_t refuseEvery;
        bool tracing;
    };
    // A limit below 1 becomes 1 and a negative refusal interval becomes 0. Text that is not
    // entirely a number, or is too large for 64 bits, gives the default; a leading plus or zeros
    // are fine. Tracing depends only on the variable being present, so even "0" turns it on.
    const Case cases[] = {
        {{}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "0"}}, 1, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "-3"}}, 1, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "+4"}}, 4, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "abc"}}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", ""}}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", " 4"}}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "4 "}}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "+"}}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "99999999999999999999"}}, 10, 0, false},
        {{{"KIV_DECODER_SESSION_LIMIT", "007"}}, 7, 0, false},
        {{{"KIV_DECODER_REFUSE_EVERY", "3"}}, 10, 3, false},
        {{{"KIV_DECODER_REFUSE_EVERY", "-2"}}, 10, 0, false},
        {{{"KIV_DECODER_REFUSE_EVERY", "x"}}, 10, 0, false},
        {{{"KIV_DECODER_TRACE", ""}}, 10, 0, true},
        {{{"KIV_DECODER_TRACE", "0"}}, 10, 0, true},
    };
    for (const Case& c : cases) {
        auto settings = DecoderSessionBudget::settingsFromEnvironment([&](const char* name) -> const char* {
            auto found = c.environment.find(name);
            // Null means unset, as with getenv, which keeps an unset variable apart from an empty
            // one.
            return found == c.environment.end() ? nullptr : found->second.c_str();
        });
        const std::string label = c.environment.empty() ? "(empty)" : c.environment.begin()->second;
        EXPECT_EQ(settings.limit, c.limit) << label;
        EXPECT_EQ(settings.refuseEvery, c.refuseEvery) << label;
        EXPECT_EQ(settings.tracing, c.tracing) << label;
    }
}

// Reads what is waiting in a non-blocking pipe.
std::string drain(int fd) {
    std::string text;
    char chunk[512];
    // On an empty pipe read returns -1 and ends the loop. A blocking pipe would hang here, since
    // the test keeps the write end open.
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    return text;
}

TEST(SessionBudget, TracesEverySessionEventOnOneLine) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    // Declared before the budget, so the descriptor it traces to is still open when the budget is
    // destroyed.
    foundation::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    foundation::VirtualClock clock(100);
    DecoderSessionBudgetSettings settings;
    settings.limit = 1;
    settings.now = [&] { return clock.now(); };
    settings.sweepPeriod.reset();
    settings.tracing = true;
    settings.traceFd = writeEnd.get();
    DecoderSessionBudget budget(std::move(settings));
    auto a = std::make_shared<FakeHolder>(budget), b = std::make_shared<FakeHolder>(budget);

    ASSERT_TRUE(a->open(a));
    EXPECT_EQ(drain(readEnd.get()), "[decoder-sessions] opened live=1 peak=1 evictions=0 retries=0\n");
    clock.advance(2);
    ASSERT_TRUE(b->open(b));
    // The closed line is written while a gives up its session, before the eviction is counted, so
    // it still shows evictions=0; the opened line then shows 1.
    EXPECT_EQ(drain(readEnd.get()),
              "[decoder-sessions] closed live=0 peak=1 evictions=0 retries=0\n"
              "[decoder-sessions] opened live=1 peak=1 evictions=1 retries=0\n");
    FakeHolder stranger(budget);
    budget.closed(&stranger);  // no entry, still traced
    // Touching a holder without an entry writes no line and adds no session.
    budget.touch(&stranger);
    EXPECT_EQ(drain(readEnd.get()), "[decoder-sessions] closed live=1 peak=1 evictions=1 retries=0\n");
    EXPECT_EQ(budget.liveSessions(), 1);
}

// A process of its own gives each case its own environment and a standard error that holds nothing
// but the probe's output.
TEST(SessionBudget, TracesOnStandardErrorWhenTheVariableIsSet) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> environment;
        std::string standardError;
    };
    const Case cases[] = {
        {{{"KIV_DECODER_TRACE", ""}},
         "[decoder-sessions] opened live=1 peak=1 evictions=0 retries=0\n"
         "[decoder-sessions] closed live=0 peak=1 evictions=0 retries=0\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        foundation::SpawnOptions options;
        options.argv = {KIV_SESSION_TRACE_PROBE};
        options.stdinMode = foundation::StdioMode::null;
        options.stderrMode = foundation::StdioMode::pipe;
        options.extraEnvironment = c.environment;
        auto child = foundation::spawnProcess(options);
        ASSERT_TRUE(child) << child.error().message;
        std::string text;
        char chunk[512];
        ssize_t n;
        // Reads to the end before waiting, so the child cannot block on a full pipe while the test
        // waits for it to exit.
        while ((n = ::read(child->stderrPipe().get(), chunk, sizeof chunk)) > 0)
            text.append(chunk, size_t(n));
        EXPECT_TRUE(child->wait().success());
        EXPECT_EQ(text, c.standardError);
    }
}

}  // namespace
}  // namespace kiv::video_frames
