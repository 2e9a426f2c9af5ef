#pragma once
// The process-wide registry of the hardware decoder sessions held by open frame readers. It caps
// the number of live sessions softly (before a new session opens it closes idle sessions of other
// readers while the cap is reached), retries creations the hardware refuses, closes sessions
// nobody used for a while, and can trace every session event on standard error.
//
// Lock order: a holder's own lock, then the budget lock. The budget never waits for a holder's
// lock (it only tries it, through releaseSessionIfIdle), and its own lock is never held while a
// session is created, dropped or used, or while it pauses.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::video_frames {

// What the budget needs of a reader that holds a session.
class DecoderSessionHolder {
  public:
    virtual ~DecoderSessionHolder() = default;
    // Tries the holder's own lock without waiting: false when it is taken or when the holder has no
    // session; otherwise drops the session (which reports closed()) and answers true.
    virtual bool releaseSessionIfIdle() = 0;
};

struct DecoderSessionBudgetSettings {
    int64_t limit = 10;                 // live sessions at which a creation first closes another's session
    double idleSeconds = 5;             // a session unused this long is closed by the sweep
    double restSeconds = 1;             // a session unused this long is the first choice to close
    int64_t attempts = 6;               // creation attempts for one request while the hardware refuses
    int64_t refuseEvery = 0;            // every Nth creation attempt of the process is refused; 0: never
    std::function<double()> now;        // seconds; empty: the host's uptime clock
    std::function<void(double)> pause;  // blocks for seconds; empty: sleeps
    // Period of the idle sweep thread, started at the first opening; nothing: no thread (tests
    // call sweepIdle() themselves).
    std::optional<double> sweepPeriod = 1.0;
    bool tracing = false;
    int traceFd = 2;
};

class DecoderSessionBudget {
  public:
    // The process-wide instance, configured from the environment. Never destroyed: its sweep
    // thread runs for the life of the process.
    static DecoderSessionBudget& shared();

    // KIV_DECODER_SESSION_LIMIT (default 10, at least 1), KIV_DECODER_REFUSE_EVERY (default 0,
    // negative values 0) and KIV_DECODER_TRACE (tracing whenever the variable exists, even empty).
    static DecoderSessionBudgetSettings settingsFromEnvironment(
        const std::function<const char*(const char*)>& getenv);
    // An optional sign and then decimal digits only; nothing otherwise or when out of range.
    static std::optional<int64_t> parseInteger(const char* text);

    // `limit` is raised to 1 and `refuseEvery` to 0 when smaller.
    explicit DecoderSessionBudget(DecoderSessionBudgetSettings settings);
    // Stops the sweep thread (only budgets of tests are ever destroyed).
    ~DecoderSessionBudget();
    DecoderSessionBudget(const DecoderSessionBudget&) = delete;
    DecoderSessionBudget& operator=(const DecoderSessionBudget&) = delete;

    // Makes a session for the holder with `create`, which returns a CutoutResult of the session.
    // Makes room first, refuses every `refuseEvery`-th attempt, and retries refusals (the decoder's
    // notAvailableNow status, as the hardware answers while all its decoders are taken) up to
    // `attempts` attempts in all, evicting or pausing in between. Any other error is returned at once.
    template <class Create>
    auto makeSession(const std::shared_ptr<DecoderSessionHolder>& holder, Create&& create)
        -> decltype(create()) {
        using Outcome = decltype(create());
        makeRoom(holder.get());
        bool refused = nextAttemptRefused();
        for (int64_t attempt = 1;; ++attempt) {
            Outcome outcome = refused ? Outcome(refusal()) : create();
            if (outcome.ok()) {
                opened(holder);
                return outcome;
            }
            if (!retryAfter(outcome.error(), attempt, holder.get())) return outcome;
            refused = nextAttemptRefused();
        }
    }

    void touch(const DecoderSessionHolder* holder);
    // The holder has just released its session.
    void closed(const DecoderSessionHolder* holder);
    // The holder is going away.
    void forget(const DecoderSessionHolder* holder);
    // Closes the sessions unused for `idleSeconds`; returns how many.
    int64_t sweepIdle();
    // Closes at most one session of another holder, used at least `restedFor` seconds ago.
    bool evictOne(const DecoderSessionHolder* sparing, double restedFor);

    int64_t liveSessions() const;
    int64_t peakSessions() const;
    int64_t evictions() const;
    int64_t retries() const;
    int64_t creations() const;
    bool sweeping() const;
    int64_t limit() const { return settings_.limit; }
    int64_t refuseEvery() const { return settings_.refuseEvery; }
    bool tracing() const { return settings_.tracing; }

  private:
    struct Entry {
        std::weak_ptr<DecoderSessionHolder> holder;
        double lastUsed = 0;
        bool live = false;
    };

    static video_core::CutoutError refusal();
    double now() const;
    void makeRoom(const DecoderSessionHolder* holder);
    bool nextAttemptRefused();
    bool retryAfter(const video_core::CutoutError& error, int64_t attempt,
                    const DecoderSessionHolder* holder);
    std::vector<std::shared_ptr<DecoderSessionHolder>> candidates(
        const std::function<bool(const DecoderSessionHolder*, const Entry&)>& predicate);
    // Takes the lock.
    void opened(const std::shared_ptr<DecoderSessionHolder>& holder);
    // The following run with lock_ held.
    int64_t liveSessionsLocked() const;
    void startSweeping();
    void trace(const char* event) const;
    void sweepLoop();

    DecoderSessionBudgetSettings settings_;
    mutable std::mutex lock_;
    int64_t creations_ = 0;
    std::unordered_map<const DecoderSessionHolder*, Entry> entries_;
    int64_t peakSessions_ = 0;
    int64_t evictions_ = 0;
    int64_t retries_ = 0;
    std::condition_variable sweepWake_;
    bool stopping_ = false;
    foundation::Worker sweeper_;
};

}  // namespace kiv::video_frames
