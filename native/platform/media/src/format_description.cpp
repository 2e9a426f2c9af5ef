/*
 * Reads what decoders and callers need from a track's format description: the MPEG-4 descriptors
 * of an 'mp4a' sound track, the rate and channels in an AAC configuration, colour tags and a short
 * text. mp4aConfiguration walks nested descriptors with readDescriptor and copies out the
 * decoder-specific info, the kind of bytes aacLayout takes apart bit by bit. Malformed or
 * truncated input gives an empty optional, except that a missing decoder-specific info just stays
 * empty.
 */
#include "kiv/media/format_description.hpp"

#include <iterator>

#include "kiv/foundation/fourcc.hpp"

namespace kiv::media {

namespace {

// Reads one descriptor header (tag, then a length of up to four 7-bit groups) and its body.
bool readDescriptor(std::span<const uint8_t>& bytes, uint8_t& tag, std::span<const uint8_t>& body) {
    // On success `bytes` moves on to the next descriptor; on failure it stays put, though `tag`
    // may already be overwritten.
    if (bytes.empty()) return false;
    tag = bytes[0];
    size_t length = 0;
    size_t at = 1;
    for (int i = 0; i < 4; ++i) {
        if (at >= bytes.size()) return false;
        const uint8_t byte = bytes[at++];
        // The high bit says another group follows: 0x81 0x00 gives 1 << 7 | 0 = 128. A fourth
        // group ends the length whatever its high bit says.
        length = length << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) break;
    }
    // `at` is at most bytes.size() here, so the subtraction cannot wrap.
    if (length > bytes.size() - at) return false;
    body = bytes.subspan(at, length);
    bytes = bytes.subspan(at + length);
    return true;
}

}  // namespace

std::optional<Mp4aConfiguration> mp4aConfiguration(const FormatDescription& format) {
    if (format.codec != foundation::fourCharCode("mp4a") ||
        format.configurationType != foundation::fourCharCode("esds") || format.configuration.size() < 4)
        return std::nullopt;
    std::span<const uint8_t> bytes(format.configuration);
    bytes = bytes.subspan(4);  // version and flags
    uint8_t tag = 0;
    std::span<const uint8_t> es;
    if (!readDescriptor(bytes, tag, es) || tag != 0x03 || es.size() < 3) return std::nullopt;
    // The ES descriptor starts with a two-byte ID and this flags byte, which says what optional
    // fields precede the nested descriptors.
    const uint8_t flags = es[2];
    size_t skip = 3;
    if (flags & 0x80) skip += 2;
    // The URL is a length byte and that many characters: a length of 5 takes skip from 3 to 9.
    // Where the length byte itself is missing, adding es.size() pushes skip past the end, so the
    // check below refuses it.
    if (flags & 0x40) skip += es.size() > skip ? size_t(es[skip]) + 1 : es.size();
    if (flags & 0x20) skip += 2;
    if (skip > es.size()) return std::nullopt;
    es = es.subspan(skip);
    std::span<const uint8_t> config;
    while (readDescriptor(es, tag, config)) {
        // Descriptors before the decoder configuration are passed over; each read shortens `es`,
        // so the loop ends.
        if (tag != 0x04) continue;
        if (config.empty()) return std::nullopt;
        Mp4aConfiguration result;
        result.objectTypeIndication = config[0];
        // The decoder-specific info (tag 5) follows 13 bytes of object type, stream type, buffer
        // size and bit rates.
        std::span<const uint8_t> rest = config.size() > 13 ? config.subspan(13) : std::span<const uint8_t>{};
        std::span<const uint8_t> info;
        if (readDescriptor(rest, tag, info) && tag == 0x05)
            result.decoderSpecificInfo.assign(info.begin(), info.end());
        return result;
    }
    return std::nullopt;
}

// Fields are packed from the highest bit down, without byte alignment. The bytes 0x12 0x10 read as
// 00010, 0100, 0010: object type 2, rate index 4 (44100) and channel configuration 2, so two
// channels.
std::optional<AacLayout> aacLayout(std::span<const uint8_t> info) {
    size_t bit = 0;
    bool ok = true;
    const auto read = [&](int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++bit) {
            if (bit / 8 >= info.size()) {
                // Reading past the end gives 0 and clears `ok`, which is checked once after all
                // fields are read.
                ok = false;
                return uint32_t(0);
            }
            value = value << 1 | ((info[bit / 8] >> (7 - bit % 8)) & 1);
        }
        return value;
    };
    static constexpr double kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    const auto rate = [&]() -> double {
        const uint32_t index = read(4);
        // Index 15 means the rate itself follows in 24 bits; 13 and 14 have no entry and give 0,
        // which is refused below.
        if (index == 15) return double(read(24));
        return index < std::size(kRates) ? kRates[index] : 0;
    };
    AacLayout layout;
    layout.audioObjectType = read(5);
    // Type 31 is an escape: six more bits count up from 32.
    if (layout.audioObjectType == 31) layout.audioObjectType = 32 + read(6);
    layout.sampleRate = rate();
    const uint32_t channelConfiguration = read(4);
    // With SBR signalled explicitly the output rate follows.
    if (layout.audioObjectType == 5 || layout.audioObjectType == 29) layout.sampleRate = rate();
    // Indexed by channel configuration: 7 means 8 channels, 11 means 7. A 0 marks a configuration
    // that gives no count here, and the layout is refused.
    static constexpr uint32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 0, 8, 0};
    layout.channels = kChannels[channelConfiguration & 15];
    if (!ok || layout.sampleRate <= 0 || layout.channels == 0) return std::nullopt;
    return layout;
}

ColorAttachments FormatDescription::colorAttachments() const {
    return ColorAttachments{extensions.colorPrimaries, extensions.transferFunction, extensions.yCbCrMatrix};
}

bool FormatDescription::isHighDynamicRange() const {
    // The qualified name reaches the free function, which this member's name hides; without a
    // transfer function the answer is false.
    return extensions.transferFunction && media::isHighDynamicRange(*extensions.transferFunction);
}

std::string describe(const FormatDescription& format) {
    const char* type = format.mediaType == MediaType::video   ? "video"
                       : format.mediaType == MediaType::audio ? "audio"
                                                              : "other";
    std::string text = std::string(type) + " '" + foundation::fourCharCodeText(format.codec) + "'";
    if (format.mediaType == MediaType::video) {
        text += " " + std::to_string(format.width) + "x" + std::to_string(format.height);
    }
    return text;
}

}  // namespace kiv::media
