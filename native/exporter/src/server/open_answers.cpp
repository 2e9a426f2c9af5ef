#include "kiv/exporter/server/open_answers.hpp"

#include <utility>

namespace kiv::exporter {

OpenAnswers::Ticket OpenAnswers::open(Write cutShort, Waits waits) {
    std::lock_guard lock(mutex_);
    const Ticket ticket = next_++;
    if (closed_) {
        cutShort();
        return ticket;
    }
    open_.emplace(ticket, Entry{std::move(cutShort), waits});
    return ticket;
}

bool OpenAnswers::answer(Ticket ticket, const Write& write) {
    std::lock_guard lock(mutex_);
    if (open_.erase(ticket) == 0) return false;
    write();
    answered_.notify_all();
    return true;
}

void OpenAnswers::whileOpen(Ticket ticket, const Write& write) {
    std::lock_guard lock(mutex_);
    if (open_.contains(ticket)) write();
}

void OpenAnswers::closeWithin(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    cutShortWhere([](const Entry& entry) { return entry.waits == Waits::forUser; });
    answered_.wait_for(lock, limit, [this] { return open_.empty(); });
    cutShortWhere([](const Entry&) { return true; });
}

size_t OpenAnswers::count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

void OpenAnswers::cutShortWhere(const std::function<bool(const Entry&)>& pick) {
    for (auto it = open_.begin(); it != open_.end();) {
        if (!pick(it->second)) {
            ++it;
            continue;
        }
        it->second.cutShort();
        it = open_.erase(it);
    }
}

}  // namespace kiv::exporter
