#include "kiv/media_helper/job_registry.hpp"

namespace kiv::media_helper {

void JobRegistry::cancel(const std::string& id) {
    std::lock_guard guard(lock_);
    cancelled_.insert(id);
}

bool JobRegistry::isCancelled(const std::string& id) const {
    std::lock_guard guard(lock_);
    return cancelled_.contains(id);
}

void JobRegistry::release(const std::string& id) {
    std::lock_guard guard(lock_);
    cancelled_.erase(id);
}

}  // namespace kiv::media_helper
