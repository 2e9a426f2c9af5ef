#pragma once
// An effect's identity (type, subtype and manufacturer codes) and its one text form, which is how
// an effect travels between the exporter and its host.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::exporter {

// Conversions between one four-character code and its text.
struct FourCharCode {
    FourCharCode() = delete;

    // The four characters (Mac OS Roman) when every byte is printable: 0x20...0x7E except "/", or
    // 0x80...0xFF; otherwise "0x%08X".
    static std::string string(uint32_t code);

    // "0x" followed by eight characters read as hexadecimal, or else exactly four Mac OS Roman
    // characters; none for any other text.
    static std::optional<uint32_t> code(std::string_view text);
};

struct EffectKey {
    static constexpr uint32_t kEffectType = 0x61756678;         // aufx
    static constexpr uint32_t kMusicEffectType = 0x61756D66;    // aumf
    static constexpr uint32_t kAppleManufacturer = 0x6170706C;  // appl

    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t manufacturer = 0;

    // The three codes of "type/subtype/manufacturer"; none unless the text is exactly that.
    static std::optional<EffectKey> fromString(std::string_view text);

    bool isEffect() const { return type == kEffectType || type == kMusicEffectType; }
    bool isApple() const { return manufacturer == kAppleManufacturer; }
    // The text form; fromString reads it back as the same key.
    std::string description() const;

    bool operator==(const EffectKey&) const = default;
};

}  // namespace kiv::exporter

template <>
struct std::hash<kiv::exporter::EffectKey> {
    size_t operator()(const kiv::exporter::EffectKey& key) const noexcept {
        size_t seed = 0;
        for (uint32_t code : {key.type, key.subtype, key.manufacturer}) {
            seed ^= std::hash<uint32_t>{}(code) + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};
