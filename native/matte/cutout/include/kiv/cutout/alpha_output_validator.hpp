#pragma once
// Reads a written cut-out movie back and proves it: its format declares alpha, every sample
// decodes to BGRA, and the first, middle and last frame (in presentation order) are measured for
// how many pixels are not fully opaque and not fully transparent.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/cutout_report.hpp"
#include "kiv/cutout/presentation_timeline.hpp"
#include "kiv/video_core/cutout_error.hpp"
#include "kiv/video_core/decoded_frame.hpp"

namespace kiv::cutout {

using video_core::CutoutResult;

struct ValidatedAlphaOutput {
    OutputValidation report;
    std::vector<TimedSample> timeline;  // every sample's own time and duration, by presentation time
    int64_t width = 0;
    int64_t height = 0;
};

// Switches for tests, to stand in for a misbehaving source or decoder.
struct AlphaValidationTestHooks {
    // Sees the samples' times as read, before they are sorted.
    std::function<void(std::vector<TimedSample>&)> readTimes;
    // Sees every batch of frames the decoder hands over, before they are counted.
    std::function<void(std::vector<video_core::DecodedFrame>&)> decodedFrames;
};

// Every call builds its own sources, decoder and counter (registering the "alphaStats" kernel on
// `device`) and keeps nothing.
CutoutResult<ValidatedAlphaOutput> validateAlphaOutput(const std::filesystem::path& url,
                                                       const std::shared_ptr<compute::ComputeDevice>& device,
                                                       const AlphaValidationTestHooks& hooks = {});

}  // namespace kiv::cutout
