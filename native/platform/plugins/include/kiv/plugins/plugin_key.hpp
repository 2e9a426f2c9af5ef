#pragma once
// Stable identities for installed plugins: a type, subtype and manufacturer four-character code,
// derived from what the plugin declares so that the same plugins give the same keys on every run
// and every machine.
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kiv/foundation/fourcc.hpp"

namespace kiv::plugins {

// Types by what a plugin does. Only the two effect types are usable in an effect chain.
constexpr uint32_t kEffectType = foundation::fourCharCode("aufx");
constexpr uint32_t kMusicEffectType = foundation::fourCharCode("aumf");  // an effect that also takes MIDI
constexpr uint32_t kInstrumentType = foundation::fourCharCode("aumu");
constexpr uint32_t kGeneratorType = foundation::fourCharCode("augn");
constexpr uint32_t kAnalyserType = foundation::fourCharCode("auan");
constexpr uint32_t kMidiProcessorType = foundation::fourCharCode("aumi");
// Derived manufacturer codes never take this one, which the effect list orders last.
constexpr uint32_t kReservedManufacturer = foundation::fourCharCode("appl");

struct PluginKey {
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t manufacturer = 0;

    bool isEffect() const { return type == kEffectType || type == kMusicEffectType; }
    auto operator<=>(const PluginKey&) const = default;
};

// What a key is derived from: the plugin's URI, its type, and the name of its maker (its project's
// URI, else its author's name, else the host part of its URI).
struct KeySeed {
    std::string uri;
    uint32_t type = 0;
    std::string maker;
};

// Four lower-case letters or digits from a text, through a 32-bit FNV-1a hash; `round` > 0 gives
// the alternatives tried when a key is already taken.
uint32_t derivedCode(std::string_view text, uint32_t round = 0);

// Keys for a set of plugins, in the order of the seeds. Seeds are visited in ascending URI order;
// a plugin whose derived key is already taken by one earlier in that order moves its subtype to
// the next free alternative. The result depends only on the set, never on the order given.
std::vector<PluginKey> assignKeys(std::span<const KeySeed> seeds);

}  // namespace kiv::plugins
