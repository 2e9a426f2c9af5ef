#pragma once
// One effect of a chain or of an editor request, checked: an effect key and, when given, the
// saved state exactly as decoded from the request.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/exporter/protocol/effect_key.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/exporter/protocol/wire_records.hpp"

namespace kiv::exporter {

struct EffectReference {
    EffectKey key;  // type aufx or aumf
    std::optional<std::vector<uint8_t>> state;

    // field is the request's path to the effect ("effect", "chain[2]"), the first word of every message.
    static Validated<EffectReference> fromWire(const WireEffect& wire, std::string_view field);

    bool operator==(const EffectReference&) const = default;
};

}  // namespace kiv::exporter
