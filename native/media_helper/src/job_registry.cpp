#include "kiv/media_helper/job_registry.hpp"

#include <new>

namespace kiv::media_helper {

void JobRegistry::begin(const std::string& id) {
    std::lock_guard guard(lock_);
    ++running_[id];
    forgetUnclaimed(clock_.now());
    if (auto mark = marks_.find(id); mark != marks_.end()) mark->second.claimed = true;
}

void JobRegistry::cancel(const std::string& id) {
    std::lock_guard guard(lock_);
    const double now = clock_.now();
    forgetUnclaimed(now);
    const auto [mark, added] = marks_.try_emplace(id);
    if (mark->second.claimed || running_.contains(id)) {
        mark->second.claimed = true;
        return;
    }
    const double expires = now + kUnclaimedLifetime;
    try {
        unclaimed_.emplace(expires, id);
    } catch (const std::bad_alloc&) {
        // A new mark that could not be given its expiry would never be forgotten, and a request
        // arriving with its id long after would be stopped by it.
        if (added) marks_.erase(mark);
        throw;
    }
    mark->second.expires = expires;
    forgetUnclaimed(now);
}

bool JobRegistry::isCancelled(const std::string& id) const {
    std::lock_guard guard(lock_);
    const auto mark = marks_.find(id);
    return mark != marks_.end() && (mark->second.claimed || mark->second.expires > clock_.now());
}

void JobRegistry::release(const std::string& id) {
    std::lock_guard guard(lock_);
    if (auto running = running_.find(id); running != running_.end() && --running->second == 0) {
        running_.erase(running);
    }
    marks_.erase(id);
}

size_t JobRegistry::markCount() const {
    std::lock_guard guard(lock_);
    return marks_.size();
}

void JobRegistry::forgetUnclaimed(double now) {
    while (!unclaimed_.empty() && (unclaimed_.begin()->first <= now || unclaimed_.size() > kMaxUnclaimed)) {
        // Taken out whole rather than copied: forgetting allocates nothing.
        const auto forgotten = unclaimed_.extract(unclaimed_.begin());
        const double expires = forgotten.key();
        const std::string& id = forgotten.mapped();
        // The mark may since have been claimed, released, or set again with a later expiry.
        if (auto mark = marks_.find(id);
            mark != marks_.end() && !mark->second.claimed && mark->second.expires == expires) {
            marks_.erase(mark);
        }
    }
}

}  // namespace kiv::media_helper
