#pragma once
// The requests whose answer the work still owes, so that the exporter never ends with a request
// unanswered: at the shutdown, what the work has not answered in time is answered with the failure
// it was registered with. Each request gets one answer, the work's or the shutdown's: whoever comes
// first writes it, under the table's lock, and the other writes nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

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

    // Registers a request; `cutShort` writes the answer the shutdown gives it.
    Ticket open(Write cutShort, Waits waits = Waits::forWork);
    // Writes the work's answer unless the request has been answered; false then.
    bool answer(Ticket ticket, const Write& write);
    // Writes a line for the request only while it is unanswered (its progress).
    void whileOpen(Ticket ticket, const Write& write);

    // The shutdown: answers the requests that wait for a user at once, waits at most `limit` for
    // the work to answer the others, then answers those left. Later tickets are answered at once.
    void closeWithin(std::chrono::milliseconds limit);

    size_t count() const;

  private:
    struct Entry {
        Write cutShort;
        Waits waits;
    };

    // Answers the entries that `pick` chooses with their cut-short answers. Under the lock.
    void cutShortWhere(const std::function<bool(const Entry&)>& pick);

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::map<Ticket, Entry> open_;
    Ticket next_ = 1;
    bool closed_ = false;
};

}  // namespace kiv::exporter
