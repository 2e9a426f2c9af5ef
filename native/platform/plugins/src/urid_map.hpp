#pragma once
// The URI <-> number map that plugins use for every URI they exchange with the host. Plugins may
// call it from any thread, so it is locked.
#include <lv2/urid/urid.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::plugins::detail {

class UridMap {
  public:
    UridMap();
    UridMap(const UridMap&) = delete;
    UridMap& operator=(const UridMap&) = delete;

    LV2_URID map(std::string_view uri);
    // The URI of a number; nullptr for one never handed out.
    const char* unmap(LV2_URID urid) const;

    LV2_URID_Map* mapFeature() { return &map_; }
    LV2_URID_Unmap* unmapFeature() { return &unmap_; }

  private:
    mutable std::mutex mutex_;
    std::deque<std::string> uris_;  // a deque keeps every c_str() in place as it grows
    std::unordered_map<std::string_view, LV2_URID> ids_;
    LV2_URID_Map map_{};
    LV2_URID_Unmap unmap_{};
};

}  // namespace kiv::plugins::detail
