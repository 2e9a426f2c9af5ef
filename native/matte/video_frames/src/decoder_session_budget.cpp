/*
 * Keeps the number of live hardware decoder sessions near a limit by asking the holders that used
 * theirs longest ago to close them. makeRoom does so ahead of a new session and retryAfter once
 * one was refused; opened, touch, closed and forget maintain the table both choose from. The table
 * refers to holders weakly, and they are asked to close with the lock released, because a reader
 * takes this lock while holding its own. The first opened session also starts a thread that closes
 * idle ones, if a sweep period is set.
 */
#include "kiv/video_frames/decoder_session_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv/foundation/clock.hpp"

namespace kiv::video_frames {

DecoderSessionBudget& DecoderSessionBudget::shared() {
    // Never destroyed: the sweep thread holds it for the life of the process, and the library is
    // linked so that it is never unmapped.
    static DecoderSessionBudget* const kInstance =
        new DecoderSessionBudget(settingsFromEnvironment([](const char* name) { return std::getenv(name); }));
    return *kInstance;
}

// Accepts one optional sign followed by decimal digits up to the end of the text: "-5" gives -5,
// while "", "+", "12 " and "0x10" give nothing.
std::optional<int64_t> DecoderSessionBudget::parseInteger(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view view(text);
    bool negative = false;
    if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    if (view.empty() || !std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), magnitude);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    // The magnitude is unsigned because the lowest int64_t lies one further from zero than the
    // highest: 9223372036854775808 is accepted with a minus sign and rejected without one.
    constexpr uint64_t kLargest = uint64_t(INT64_MAX);
    if (negative) {
        if (magnitude > kLargest + 1) return std::nullopt;
        return magnitude == kLargest + 1 ? INT64_MIN : -int64_t(magnitude);
    }
    if (magnitude > kLargest) return std::nullopt;
    return int64_t(magnitude);
}

DecoderSessionBudgetSettings DecoderSessionBudget::settingsFromEnvironment(
    const std::function<const char*(const char*)>& getenv) {
    DecoderSessionBudgetSettings settings;
    // An unset or unreadable variable gives the default, while a readable one out of range is
    // clamped below: "abc" leads to a limit of 10, "0" to a limit of 1.
    settings.limit = parseInteger(getenv("KIV_DECODER_SESSION_LIMIT")).value_or(10);
    settings.refuseEvery = parseInteger(getenv("KIV_DECODER_REFUSE_EVERY")).value_or(0);
    // The variable's presence is what counts, so even "0" turns tracing on.
    settings.tracing = getenv("KIV_DECODER_TRACE") != nullptr;
    settings.limit = std::max<int64_t>(settings.limit, 1);
    settings.refuseEvery = std::max<int64_t>(settings.refuseEvery, 0);
    return settings;
}

DecoderSessionBudget::DecoderSessionBudget(DecoderSessionBudgetSettings settings)
    : settings_(std::move(settings)) {
    // Clamped here as well, since settings can be passed in without going through
    // settingsFromEnvironment.
    settings_.limit = std::max<int64_t>(settings_.limit, 1);
    settings_.refuseEvery = std::max<int64_t>(settings_.refuseEvery, 0);
    if (!settings_.now) settings_.now = [] { return foundation::hostSeconds(); };
    if (!settings_.pause) {
        settings_.pause = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }
}

// The flag is set under the lock so the sweeper cannot miss it between its test and its wait. The
// lock must be free again before the join, because the sweeper needs it to leave the wait.
DecoderSessionBudget::~DecoderSessionBudget() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    sweepWake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

// Carries the status that retryAfter looks for, so a refusal made here is retried like one from
// the hardware.
video_core::CutoutError DecoderSessionBudget::refusal() {
    return video_core::CutoutError::status("Hardware decoder creation",
                                           media::DecoderStatus::notAvailableNow);
}

double DecoderSessionBudget::now() const {
    return settings_.now();
}

// Call with `lock_` held. An entry whose holder is gone no longer counts, even while it is still
// in the table.
int64_t DecoderSessionBudget::liveSessionsLocked() const {
    int64_t live = 0;
    for (const auto& [key, entry] : entries_)
        if (entry.live && !entry.holder.expired()) ++live;
    return live;
}

int64_t DecoderSessionBudget::liveSessions() const {
    std::lock_guard guard(lock_);
    return liveSessionsLocked();
}

int64_t DecoderSessionBudget::peakSessions() const {
    std::lock_guard guard(lock_);
    return peakSessions_;
}

int64_t DecoderSessionBudget::evictions() const {
    std::lock_guard guard(lock_);
    return evictions_;
}

int64_t DecoderSessionBudget::retries() const {
    std::lock_guard guard(lock_);
    return retries_;
}

int64_t DecoderSessionBudget::creations() const {
    std::lock_guard guard(lock_);
    return creations_;
}

bool DecoderSessionBudget::sweeping() const {
    std::lock_guard guard(lock_);
    return sweeper_.joinable();
}

void DecoderSessionBudget::makeRoom(const DecoderSessionHolder* holder) {
    // A soft limit: when nothing can be closed the new session opens above it.
    while (liveSessions() >= settings_.limit) {
        if (!evictOne(holder, settings_.restSeconds)) break;
    }
}

bool DecoderSessionBudget::nextAttemptRefused() {
    std::lock_guard guard(lock_);
    ++creations_;
    // With refuseEvery at 3, attempts 3, 6 and 9 are refused. The first test also keeps a zero out
    // of the remainder.
    return settings_.refuseEvery >= 1 && creations_ % settings_.refuseEvery == 0;
}

bool DecoderSessionBudget::retryAfter(const video_core::CutoutError& error, int64_t attempt,
                                      const DecoderSessionHolder* holder) {
    const bool refused = error.hasStatus(media::DecoderStatus::notAvailableNow);
    // Other errors are not cured by closing sessions, so they end the attempts at once.
    if (!refused || attempt >= settings_.attempts) return false;
    {
        std::lock_guard guard(lock_);
        ++retries_;
    }
    // A rested session is preferred, then one used at any time up to now. Only when neither can be
    // closed does the thread wait, longer each time: 0.03 s after attempt 1, 0.06 s after attempt
    // 2.
    if (!evictOne(holder, settings_.restSeconds) && !evictOne(holder, 0)) {
        settings_.pause(double(attempt) * 0.03);
    }
    return true;
}

// Returns the matching live holders, the longest unused first. The predicate runs under `lock_`
// and must not take it.
std::vector<std::shared_ptr<DecoderSessionHolder>> DecoderSessionBudget::candidates(
    const std::function<bool(const DecoderSessionHolder*, const Entry&)>& predicate) {
    std::vector<std::pair<double, std::weak_ptr<DecoderSessionHolder>>> chosen;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, entry] : entries_)
            if (entry.live && predicate(key, entry)) chosen.emplace_back(entry.lastUsed, entry.holder);
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    // The strong references keep holders alive while they are asked to close. One may turn out to
    // be the last, and it then ends with the caller's list, when `lock_` is free for the holder's
    // destructor.
    std::vector<std::shared_ptr<DecoderSessionHolder>> holders;
    for (const auto& [lastUsed, weak] : chosen)
        if (auto holder = weak.lock()) holders.push_back(std::move(holder));
    return holders;
}

// Asks one holder after another until one gives up its session; a holder that declines is passed
// over. `sparing` keeps the holder that wants a session from being asked for its own.
bool DecoderSessionBudget::evictOne(const DecoderSessionHolder* sparing, double restedFor) {
    const double threshold = now() - restedFor;
    auto holders = candidates([&](const DecoderSessionHolder* key, const Entry& entry) {
        return key != sparing && entry.lastUsed <= threshold;
    });
    for (const auto& holder : holders) {
        if (holder->releaseSessionIfIdle()) {
            std::lock_guard guard(lock_);
            ++evictions_;
            return true;
        }
    }
    return false;
}

// Closes every idle session it can instead of stopping at the first, and does not add them to
// evictions_.
int64_t DecoderSessionBudget::sweepIdle() {
    const double threshold = now() - settings_.idleSeconds;
    auto holders = candidates(
        [&](const DecoderSessionHolder*, const Entry& entry) { return entry.lastUsed <= threshold; });
    int64_t closedCount = 0;
    for (const auto& holder : holders)
        if (holder->releaseSessionIfIdle()) ++closedCount;
    return closedCount;
}

void DecoderSessionBudget::touch(const DecoderSessionHolder* holder) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(holder);
    if (found != entries_.end()) found->second.lastUsed = now();
}

void DecoderSessionBudget::closed(const DecoderSessionHolder* holder) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(holder);
    // The entry stays in the table, no longer live, until forget removes it or opened finds its
    // holder gone.
    if (found != entries_.end()) found->second.live = false;
    trace("closed");
}

void DecoderSessionBudget::forget(const DecoderSessionHolder* holder) {
    std::lock_guard guard(lock_);
    entries_.erase(holder);
}

void DecoderSessionBudget::opened(const std::shared_ptr<DecoderSessionHolder>& holder) {
    std::lock_guard guard(lock_);
    // Assignment replaces an earlier entry under this key, including a stale one left by a
    // destroyed holder at the same address.
    entries_[holder.get()] = Entry{holder, now(), true};
    std::erase_if(entries_, [](const auto& item) { return item.second.holder.expired(); });
    peakSessions_ = std::max(peakSessions_, liveSessionsLocked());
    trace("opened");
    startSweeping();
}

// Call with `lock_` held: it makes the test and the assignment one step, so two openings cannot
// start two threads.
void DecoderSessionBudget::startSweeping() {
    if (sweeper_.joinable() || !settings_.sweepPeriod || stopping_) return;
    sweeper_ = foundation::Worker("kiv-decode-sweep", [this] { sweepLoop(); });
}

void DecoderSessionBudget::sweepLoop() {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*settings_.sweepPeriod));
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock guard(lock_);
    while (true) {
        // The predicate is tested before waiting, so a stop requested during a sweep is noticed
        // although its notification has passed.
        sweepWake_.wait_until(guard, next, [&] { return stopping_; });
        if (stopping_) return;
        // sweepIdle takes `lock_` itself, and the holders it asks may need it too.
        guard.unlock();
        sweepIdle();
        guard.lock();
        next += period;
        // A tick that came late (a busy machine) does not make the next ones come in a burst.
        const auto current = std::chrono::steady_clock::now();
        // With a period of 2 s, a tick due at 10 whose sweep ends at 15 would be followed by one
        // due at 12; it is moved to 17.
        if (next < current) next = current + period;
    }
}

// Call with `lock_` held, as the counters are read directly.
void DecoderSessionBudget::trace(const char* event) const {
    if (!settings_.tracing) return;
    const std::string line =
        std::string("[decoder-sessions] ") + event + " live=" + std::to_string(liveSessionsLocked()) +
        " peak=" + std::to_string(peakSessions_) + " evictions=" + std::to_string(evictions_) +
        " retries=" + std::to_string(retries_) + "\n";
    // One write, so lines of several threads never interleave; a failed write is not reported.
    ssize_t written;
    do {
        written = ::write(settings_.traceFd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

}  // namespace kiv::video_frames
