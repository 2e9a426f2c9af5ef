#pragma once
// One checked audio.process request: the file to read, the WAV file to write, the effect chain to
// render through and an optional output channel count.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/exporter/protocol/wire_records.hpp"

namespace kiv::exporter {

struct AudioProcessJob {
    static constexpr size_t kMaxChainLength = 32;
    static constexpr IntegerRange kChannelRange{1, 8};

    std::filesystem::path input;   // absolute
    std::filesystem::path output;  // absolute, ".wav" in any case, never the input
    std::vector<EffectReference> chain;
    std::optional<int64_t> channels;  // none: as many as the input has

    // The checks in their fixed order, stopping at the first failure. Only the output's identity
    // with an existing input looks at the file system.
    static Validated<AudioProcessJob> fromWire(const WireAudioProcess& wire);
};

}  // namespace kiv::exporter
