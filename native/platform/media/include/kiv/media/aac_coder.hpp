#pragma once
// Coding sound as AAC access units, for joining it to AAC sound copied as it is: the units come out
// as the movie writer's sound tracks code them (AAC-LC, 1024 frames each), stamped with where their
// sound plays. The sound may be handed over in pieces of any length, so that a long stretch never
// has to be held at once: the units are those of the whole stretch handed over in one piece.
#include <cstdint>
#include <memory>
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

class AacCoder {
  public:
    // A coder of interleaved float sound of `channels` channels at `sampleRate`. Fails with a
    // sentence when there is no coder or it refuses the settings.
    static foundation::Result<std::unique_ptr<AacCoder>> open(int32_t sampleRate, int32_t channels,
                                                              int64_t bitRate);

    ~AacCoder();
    AacCoder(const AacCoder&) = delete;
    AacCoder& operator=(const AacCoder&) = delete;

    // The AudioSpecificConfig a decoder of the units takes.
    const std::vector<uint8_t>& specificConfig() const;

    // Codes the next `frames` frames of `interleaved`; the units the coder gives out meanwhile are
    // added to `units`. Sound short of a whole unit waits for the next call.
    foundation::Status code(std::span<const float> interleaved, int64_t frames, std::vector<AacUnit>& units);

    // Codes what waits (the last unit may be short) and drains the coder into `units`. Nothing can be
    // coded after it.
    foundation::Status finish(std::vector<AacUnit>& units);

  private:
    struct State;
    explicit AacCoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::media
