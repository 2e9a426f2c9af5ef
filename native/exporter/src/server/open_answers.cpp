#include "kiv/exporter/server/open_answers.hpp"

#include <utility>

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
    // The entry stays while this line is written: its answer waits for the line.
    ++entry->second.writing;
    lock.unlock();
    write();
    lock.lock();
    --entry->second.writing;
    changed_.notify_all();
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
    // All are claimed before any is written, so that none is answered twice meanwhile.
    std::vector<std::pair<Ticket, Write>> claimed;
    for (auto& [ticket, entry] : open_) {
        if (entry.answering || !pick(entry)) continue;
        entry.answering = true;
        claimed.emplace_back(ticket, std::move(entry.cutShort));
    }
    for (const auto& [ticket, cutShort] : claimed) writeAnswer(lock, ticket, cutShort);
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
