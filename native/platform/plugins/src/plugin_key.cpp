#include "kiv/plugins/plugin_key.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

namespace kiv::plugins {

uint32_t derivedCode(std::string_view text, uint32_t round) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr uint32_t kRadix = 36;
    uint32_t hash = 2166136261u;
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    for (char c : text) mix(static_cast<uint8_t>(c));
    if (round > 0) {
        // A separator that no URI holds keeps "x" in round 12 apart from "x1" in round 2.
        mix(0);
        for (char c : std::to_string(round)) mix(static_cast<uint8_t>(c));
    }
    uint32_t value = hash % (kRadix * kRadix * kRadix * kRadix);
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        code = (code << 8) | static_cast<uint8_t>(kAlphabet[value % kRadix]);
        value /= kRadix;
    }
    return code;
}

std::vector<PluginKey> assignKeys(std::span<const KeySeed> seeds) {
    std::vector<size_t> order(seeds.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Ties on the URI (the same plugin seen twice) fall back to the other fields, so the visiting
    // order never depends on the order given.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::tie(seeds[a].uri, seeds[a].type, seeds[a].maker) <
               std::tie(seeds[b].uri, seeds[b].type, seeds[b].maker);
    });

    std::vector<PluginKey> keys(seeds.size());
    std::set<PluginKey> taken;
    for (size_t index : order) {
        const KeySeed& seed = seeds[index];
        PluginKey key{seed.type, 0, 0};
        for (uint32_t round = 0;; ++round) {
            key.manufacturer = derivedCode(seed.maker, round);
            if (key.manufacturer != kReservedManufacturer) break;
        }
        for (uint32_t round = 0;; ++round) {
            key.subtype = derivedCode(seed.uri, round);
            if (!taken.contains(key)) break;
        }
        taken.insert(key);
        keys[index] = key;
    }
    return keys;
}

}  // namespace kiv::plugins
