#pragma once
// The description of the samples of a track: what they are (media type and codec), their size, their
// colour tags and the codec's configuration record, as a plain value with value equality. Two
// descriptions are equal when a decoder set up for one can take samples of the other.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/media/color.hpp"

namespace kiv::media {

enum class MediaType : uint8_t { video, audio, other };

// The extensions read from a sample entry's child boxes.
struct FormatExtensions {
    std::optional<ColorPrimaries> colorPrimaries;
    std::optional<TransferFunction> transferFunction;
    std::optional<YCbCrMatrix> yCbCrMatrix;
    std::optional<bool> fullRange;                  // only an 'nclx' tag says
    std::optional<uint32_t> pixelAspectHorizontal;  // 'pasp'
    std::optional<uint32_t> pixelAspectVertical;
    uint16_t depth = 0;  // bits per pixel of a video sample entry (24 for most codecs)
    bool operator==(const FormatExtensions&) const = default;
};

struct FormatDescription {
    MediaType mediaType = MediaType::other;
    uint32_t codec = 0;  // the sample entry's four-character code, e.g. 'avc1', 'hvc1', 'apcn', 'mp4a'
    // Video: the coded size stored in the sample entry.
    int32_t width = 0;
    int32_t height = 0;
    // Audio: the sample entry's channel count and sample rate.
    uint32_t channelCount = 0;
    double sampleRate = 0;
    FormatExtensions extensions;
    // The codec configuration box ('avcC', 'hvcC', 'av1C', 'vpcC', 'esds', ...) and its payload
    // as stored; a decoder takes these bytes as its extra data.
    uint32_t configurationType = 0;
    std::vector<uint8_t> configuration;

    bool operator==(const FormatDescription&) const = default;

    // The colour tags of the description, as a pixel buffer's attachments.
    ColorAttachments colorAttachments() const;
    bool isHighDynamicRange() const;
};

// Readable form for messages and test output: "video 'avc1' 64x48".
std::string describe(const FormatDescription& format);

}  // namespace kiv::media
