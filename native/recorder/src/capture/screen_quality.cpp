/*
 * Maps the quality settings to stored names and size limits, and works out the pixel size of a
 * recording from its source. recordingSize shrinks the source to the limit with one scale for both
 * sides, then evenSide makes each side a whole even number.
 */
#include "kiv/recorder/capture/screen_quality.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::recorder {
namespace {

// Sides beyond this are far outside any picture; keeping the conversion inside int64 avoids
// undefined behaviour for absurd inputs (a maximum of the largest double only floors).
constexpr double kLargestSide = 0x1p52;

// Rounds down to an even number, with 2 as the smallest result: 607.5 becomes 606 and 0.4 becomes
// 2.
int64_t evenSide(double side) {
    // NaN is caught first because clamp would let it through, and converting it to an integer is
    // undefined.
    const double floored = std::isnan(side) ? 0 : std::clamp(std::floor(side), 0.0, kLargestSide);
    const auto whole = static_cast<int64_t>(floored);
    return std::max<int64_t>(2, whole - whole % 2);
}

}  // namespace

std::string_view screenQualityRawValue(ScreenQuality quality) {
    switch (quality) {
        case ScreenQuality::fullHD:
            return "fullHD";
        case ScreenQuality::uhd4K:
            return "uhd4K";
    }
    return "fullHD";
}

// Searching through screenQualityRawValue keeps both directions in step; the match is exact,
// including case.
std::optional<ScreenQuality> screenQualityFromRawValue(std::string_view rawValue) {
    for (ScreenQuality quality : kAllScreenQualities) {
        if (screenQualityRawValue(quality) == rawValue) return quality;
    }
    return std::nullopt;
}

foundation::Size maximumRecordingSize(ScreenQuality quality) {
    switch (quality) {
        case ScreenQuality::fullHD:
            return {1920, 1080};
        case ScreenQuality::uhd4K:
            return {3840, 2160};
    }
    return {1920, 1080};
}

RecordingSize recordingSize(foundation::Size native, foundation::Size within) {
    // The limits are given for landscape and swap for a portrait source. With 1920 by 1080, a
    // source of 2160 by 3840 becomes 1080 by 1920; unswapped it would shrink to 606 by 1080.
    const bool portrait = native.width < native.height;
    const double widthLimit = portrait ? within.height : within.width;
    const double heightLimit = portrait ? within.width : within.height;
    // The 1.0 keeps a small source from being enlarged, and the floors of 1 prevent division by
    // zero.
    const double scale =
        std::min({1.0, widthLimit / std::max(native.width, 1.0), heightLimit / std::max(native.height, 1.0)});
    return {evenSide(native.width * scale), evenSide(native.height * scale)};
}

}  // namespace kiv::recorder
