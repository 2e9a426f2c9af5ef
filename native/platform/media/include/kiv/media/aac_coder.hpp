#pragma once
// Coding a stretch of sound as AAC access units, for joining it to AAC sound copied as it is: the
// units come out as the movie writer's sound tracks code them (AAC-LC, 1024 frames each), stamped
// with where their sound plays.
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::media {

struct AacUnit {
    // The frame (at the sound's rate, from the first frame coded) where the unit's sound plays: the
    // first unit, the coder's priming, plays 1024 frames before the sound.
    int64_t position = 0;
    std::vector<uint8_t> data;
};

struct AacStretch {
    std::vector<AacUnit> units;
    // The AudioSpecificConfig a decoder of the units takes.
    std::vector<uint8_t> specificConfig;
};

// Codes `frames` interleaved float frames of `channels` channels at `sampleRate` and drains the
// coder. Fails with a sentence when the coder refuses the settings or fails.
foundation::Result<AacStretch> codeAac(std::span<const float> interleaved, int64_t frames, int32_t sampleRate,
                                       int32_t channels, int64_t bitRate);

}  // namespace kiv::media
