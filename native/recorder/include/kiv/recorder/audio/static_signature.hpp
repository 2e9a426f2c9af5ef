#pragma once
// The signature of steady static in recorded sound: levels of 50 ms windows, the first audible
// moment, and the verdict on a level series (loud and flat).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kiv/foundation/result.hpp"
#include "kiv/recorder/audio/pcm_reader.hpp"

namespace kiv::recorder {

struct StaticSignature {
    StaticSignature() = delete;

    static constexpr int64_t kWindowFrames = 2400;  // 50 ms at 48000 Hz
    // A sample counts as sound when its magnitude is strictly above this.
    static constexpr float kAudibleThreshold = 0.00001F;

    // The level in dBFS of every whole 50 ms window of the first `seconds` of the file: the RMS of
    // its louder channel, minus infinity for digital silence. A trailing partial window is dropped.
    // Empty without a sound track; the reader's failures are returned unchanged.
    static foundation::Result<std::vector<float>> windows(const std::filesystem::path& file, double seconds);
    static foundation::Result<std::vector<float>> windows(PCMReader::Source& source, double seconds);

    // Seconds from the file's start of the first frame holding a sample above the threshold within
    // the first `seconds`, or none.
    static foundation::Result<std::optional<double>> firstSound(const std::filesystem::path& file,
                                                                double seconds);
    static foundation::Result<std::optional<double>> firstSound(PCMReader::Source& source, double seconds);

    // Static: at least 16 windows above -150 dB, at least 95 % of them above -15 dB, and at most
    // 4 dB between the 10th and the 90th percentile.
    static bool isStatic(std::span<const float> levels);
};

}  // namespace kiv::recorder
