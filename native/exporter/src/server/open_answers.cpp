#include "kiv/exporter/server/open_answers.hpp"

#include <new>
#include <utility>

#include "kiv/exporter/support/log.hpp"

namespace kiv::exporter {

OpenAnswers::Ticket OpenAnswers::open(Write cutShort, Waits waits) {
    std::unique_lock lock(mutex_);
    const Ticket ticket = next_++;
    if (closed_) {
        lock.unlock();
        cutShort();
        return ticket;
    }
    open_.emplace(ticket, Entry{std::move(cutShort), waits});
    return ticket;
}

bool OpenAnswers::answer(Ticket ticket, const Write& write) {
    std::unique_lock lock(mutex_);
    const auto entry = open_.find(ticket);
    if (entry == open_.end() || entry->second.answering) return false;
    entry->second.answering = true;
    writeAnswer(lock, ticket, write);
    return true;
}

void OpenAnswers::whileOpen(Ticket ticket, const Write& write) {
    std::unique_lock lock(mutex_);
    const auto entry = open_.find(ticket);
    if (entry == open_.end() || entry->second.answering) return;
    // The entry stays while this line is written: its answer waits for the line, and is let go
    // however the writing ends.
    ++entry->second.writing;
    lock.unlock();
    struct LineOut {
        std::unique_lock<std::mutex>& lock;
        Entry& entry;
        std::condition_variable& changed;
        ~LineOut() {
            lock.lock();
            --entry.writing;
            changed.notify_all();
        }
    } lineOut{lock, entry->second, changed_};
    try {
        write();
    } catch (const std::bad_alloc&) {
        // A progress line that cannot be made for want of memory is left out; the work goes on and
        // its answer still comes.
    }
}

void OpenAnswers::closeWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    cutShortWhere(lock, [](const Entry& entry) { return entry.waits == Waits::forUser; });
    changed_.wait_for(lock, limit, [this] { return open_.empty(); });
    cutShortWhere(lock, [](const Entry&) { return true; });
}

size_t OpenAnswers::count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void OpenAnswers::cutShortWhere(std::unique_lock<std::mutex>& lock,
                                const std::function<bool(const Entry&)>& pick) {
    // All are claimed before any is written, so that none is answered twice meanwhile; the room
    // for them is taken first, so that no entry is left claimed without its writer.
    std::vector<std::pair<Ticket, Write>> claimed;
    claimed.reserve(open_.size());
    for (auto& [ticket, entry] : open_) {
        if (entry.answering || !pick(entry)) continue;
        entry.answering = true;
        claimed.emplace_back(ticket, std::move(entry.cutShort));
    }
    for (const auto& [ticket, cutShort] : claimed) {
        try {
            writeAnswer(lock, ticket, cutShort);
        } catch (...) {
            // The shutdown's own answer could not be made for want of memory. The process ends next
            // and nothing else answers, so the request is given up rather than waited for.
            open_.erase(ticket);
            changed_.notify_all();
            Log::info("a request could not be answered at the shutdown: there was not enough memory");
        }
    }
}

void OpenAnswers::writeAnswer(std::unique_lock<std::mutex>& lock, Ticket ticket, const Write& write) {
    // Only the one that claimed the entry removes it, so it stays until then.
    const auto entry = open_.find(ticket);
    changed_.wait(lock, [&] { return entry->second.writing == 0; });
    lock.unlock();
    try {
        write();
    } catch (...) {
        // An answer that could not be written (one too large for the memory left) leaves its
        // request open for the failure that its work writes instead.
        lock.lock();
        entry->second.answering = false;
        changed_.notify_all();
        throw;
    }
    lock.lock();
    open_.erase(entry);
    changed_.notify_all();
}

}  // namespace kiv::exporter
