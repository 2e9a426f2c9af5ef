#pragma once
// The description of the samples of a track: what they are (media type and codec), their size, their
// colour tags and the codec's configuration record, as a plain value with value equality. Two
// descriptions are equal when a decoder set up for one can take samples of the other.
#include <cstdint>
#include <optional>
#include <span>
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

// What the decoder configuration ('esds') of an 'mp4a' description states.
struct Mp4aConfiguration {
    // 0x40 MPEG-4 audio (AAC and its kin), 0x66 to 0x68 MPEG-2 AAC, 0x69 and 0x6B MPEG layer 3.
    uint8_t objectTypeIndication = 0;
    // For MPEG-4 audio its AudioSpecificConfig: what a decoder, or a track passed through, takes as
    // its extra data. Empty when the configuration has none.
    std::vector<uint8_t> decoderSpecificInfo;
};
// Nothing when the description is not 'mp4a' or its 'esds' cannot be read.
std::optional<Mp4aConfiguration> mp4aConfiguration(const FormatDescription& format);

// What an AudioSpecificConfig states: the audio object type (2 for AAC-LC) and the channels and
// rate of the sound a decoder gives (with explicitly signalled SBR, the doubled rate).
struct AacLayout {
    uint32_t audioObjectType = 0;
    uint32_t channels = 0;
    double sampleRate = 0;
};
// Nothing when the bytes are too short, or state no channel configuration or no rate.
std::optional<AacLayout> aacLayout(std::span<const uint8_t> audioSpecificConfig);

// Readable form for messages and test output: "video 'avc1' 64x48".
std::string describe(const FormatDescription& format);

}  // namespace kiv::media
