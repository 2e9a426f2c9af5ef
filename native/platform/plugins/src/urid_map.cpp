/*
 * Numbers URIs from 1 in order of first arrival and finds either from the other. The C callbacks
 * reach the object through their handle, so it must stay at one address.
 */
#include "urid_map.hpp"

namespace kiv::plugins::detail {

UridMap::UridMap() {
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle handle, const char* uri) -> LV2_URID {
        return uri ? static_cast<UridMap*>(handle)->map(uri) : 0;
    };
    unmap_.handle = this;
    unmap_.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) -> const char* {
        return static_cast<UridMap*>(handle)->unmap(urid);
    };
}

LV2_URID UridMap::map(std::string_view uri) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(uri); it != ids_.end()) return it->second;
    uris_.emplace_back(uri);
    const auto id = static_cast<LV2_URID>(uris_.size());
    // The key views the stored string, since the caller's text may not outlive the call.
    ids_.emplace(uris_.back(), id);
    return id;
}

const char* UridMap::unmap(LV2_URID urid) const {
    std::lock_guard lock(mutex_);
    if (urid == 0 || urid > uris_.size()) return nullptr;
    return uris_[urid - 1].c_str();
}

}  // namespace kiv::plugins::detail
