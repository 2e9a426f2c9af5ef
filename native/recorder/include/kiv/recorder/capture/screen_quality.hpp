#pragma once
// The screen quality the user picks, and the one rule that sizes a screen recording's picture.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/foundation/geometry.hpp"

namespace kiv::recorder {

enum class ScreenQuality { fullHD, uhd4K };

// Every quality, in menu order.
inline constexpr std::array<ScreenQuality, 2> kAllScreenQualities{ScreenQuality::fullHD,
                                                                  ScreenQuality::uhd4K};

// "fullHD" or "uhd4K": the stored and identifying text of a quality.
std::string_view screenQualityRawValue(ScreenQuality quality);
// The quality of an exact raw value; any other text gives none.
std::optional<ScreenQuality> screenQualityFromRawValue(std::string_view rawValue);

// The largest landscape picture of a quality, in pixels: 1920 × 1080 or 3840 × 2160.
foundation::Size maximumRecordingSize(ScreenQuality quality);

struct RecordingSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const RecordingSize&) const = default;
};

// The picture size for content of `native` pixels within `within` pixels: scaled down (never up)
// to fit, the maximum turned to portrait for portrait content, each side floored to an even
// number of at least 2, as video encoders need.
RecordingSize recordingSize(foundation::Size native, foundation::Size within);

}  // namespace kiv::recorder
