#pragma once
// Stable identities for installed plugins: a type, subtype and manufacturer four-character code,
// derived from what the plugin declares so that the same plugins give the same keys on every run
// and every machine.
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kiv::plugins {

constexpr uint32_t fourCharCode(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// Types by what a plugin does. Only the two effect types are usable in an effect chain.
constexpr uint32_t kEffectType = fourCharCode("aufx");
constexpr uint32_t kMusicEffectType = fourCharCode("aumf");  // an effect that also takes MIDI
constexpr uint32_t kInstrumentType = fourCharCode("aumu");
constexpr uint32_t kGeneratorType = fourCharCode("augn");
constexpr uint32_t kAnalyserType = fourCharCode("auan");
constexpr uint32_t kMidiProcessorType = fourCharCode("aumi");
// Derived manufacturer codes never take this one, which the effect list orders last.
constexpr uint32_t kReservedManufacturer = fourCharCode("appl");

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
