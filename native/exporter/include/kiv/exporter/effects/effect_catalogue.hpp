#pragma once
// The installed effects, as the effects.list request lists them: every effect and music effect,
// the platform maker's own last, each group by name for people, then by key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/json.hpp"
#include "kiv/plugins/plugin_world.hpp"

namespace kiv::exporter {

struct EffectInfo {
    std::string key;  // EffectKey text, what the host sends back
    std::string name;
    std::string manufacturer;
    std::string version;
    bool hasEditor = false;
    bool outOfProcess = false;

    foundation::JsonValue toJson() const;

    bool operator==(const EffectInfo&) const = default;
};

struct EffectList {
    std::vector<EffectInfo> effects;

    foundation::JsonValue toJson() const;
};

struct EffectCatalogue {
    EffectCatalogue() = delete;

    // Enumerates the installed plugins afresh on every call; never fails.
    static std::vector<EffectInfo> installedEffects();
    static std::vector<EffectInfo> installedEffects(const plugins::PluginWorld& world);

    // The maker, a blank and the name; the name alone when the maker is unknown.
    static std::string displayName(const plugins::PluginInfo& plugin);

    // True when a goes before b in the list.
    static bool listOrder(const EffectInfo& a, const EffectInfo& b);

    // Names compared the way people sort them: letters without regard to case, runs of digits by
    // their value; negative, zero or positive.
    static int compareNamesForPeople(std::string_view a, std::string_view b);
};

}  // namespace kiv::exporter
