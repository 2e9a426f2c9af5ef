#pragma once
// The requests whose answer the work still owes, so that the exporter never ends with a request
// unanswered: at the shutdown, what the work has not answered in time is answered with the failure
// it was registered with. Each request gets one answer, the work's or the shutdown's: whoever claims
// it first under the table's lock writes it, and the other writes nothing.
//
// No line is written under the table's lock: a host that stops reading standard output holds a
// write for as long as it likes, and the reader thread (which registers requests) and the shutdown
// must not wait behind it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::exporter {

class OpenAnswers {
  public:
    using Ticket = uint64_t;
    // Writes a line for a request: its answer, or a progress event.
    using Write = std::function<void()>;

    // What the shutdown does with a request still open.
    enum class Waits {
        forWork,  // it waits for the work to answer, up to its limit
        forUser,  // an editor window: answered at once, as no one may be there to close it
    };

    // Registers a request; `cutShort` writes the answer the shutdown gives it. What registering
    // throws (running out of memory), or after the shutdown the cut-short write, leaves the request
    // unregistered.
    Ticket open(Write cutShort, Waits waits = Waits::forWork);
    // Writes the work's answer unless the request has been answered; false then. A progress line
    // still on its way out goes first. A write that throws (an answer too large for the memory
    // left) leaves the request open for the failure its work writes instead, and throws on.
    bool answer(Ticket ticket, const Write& write);
    // Writes a line for the request only while it is unanswered (its progress); its answer comes
    // after it. A line that runs out of memory (std::bad_alloc) is left out; other exceptions go on
    // to the caller. Either way the request's answer no longer waits for it.
    void whileOpen(Ticket ticket, const Write& write);

    // The shutdown: answers the requests that wait for a user at once, waits at most `limit` for
    // the work to answer the others (and for answers on their way out), then answers those left.
    // Later tickets are answered at once. An answer still being written when the limit is reached
    // is not waited for further. Throws nothing: a cut-short answer that cannot be written is
    // logged and its request given up.
    void closeWithin(std::chrono::milliseconds limit);

    // The requests not yet answered in full, answers being written included.
    size_t count() const;

  private:
    struct Entry {
        Write cutShort;
        Waits waits;
        // Set once the work or the shutdown has taken the answer on: nothing else is written then.
        bool answering = false;
        // Progress lines being written outside the lock.
        int writing = 0;
    };

    // Takes on the answers of the entries that `pick` chooses and writes their cut-short lines,
    // each after its progress lines, with the lock released meanwhile.
    void cutShortWhere(std::unique_lock<std::mutex>& lock, const std::function<bool(const Entry&)>& pick);
    // Writes a claimed entry's answer outside the lock once its progress lines are out, then
    // removes the entry. A write that throws leaves the entry unclaimed (the lock held again).
    void writeAnswer(std::unique_lock<std::mutex>& lock, Ticket ticket, const Write& write);

    mutable std::mutex mutex_;
    // Told when an entry is removed or a progress line is out.
    std::condition_variable changed_;
    std::map<Ticket, Entry> open_;
    Ticket next_ = 1;
    bool closed_ = false;
};

}  // namespace kiv::exporter
