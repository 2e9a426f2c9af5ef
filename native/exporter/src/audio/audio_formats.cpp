/*
 * Builds the sample formats and WAV settings for a given rate and channel count. Both public
 * format functions go through floatFormat() and differ only in interleaving; layoutData() supplies
 * the channel layout bytes for the WAV settings.
 */
#include "kiv/exporter/audio/audio_formats.hpp"

#include <cmath>

namespace kiv::exporter {
namespace {

std::optional<AudioFormat> floatFormat(double sampleRate, uint32_t channels, bool interleaved) {
    // NaN needs the isfinite test, since it would pass the comparison with zero.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0) return std::nullopt;
    AudioFormat format{sampleRate, channels, interleaved, std::nullopt};
    // The tag carries the channel count in its low bits, so 6 channels are combined in as 6. Mono
    // and stereo get no tag here.
    if (channels > 2) format.layoutTag = kAudioChannelLayoutTagDiscreteInOrder | channels;
    return format;
}

}  // namespace

std::optional<AudioFormat> AudioFormats::processing(double sampleRate, uint32_t channels) {
    return floatFormat(sampleRate, channels, false);
}

std::optional<AudioFormat> AudioFormats::interleaved(double sampleRate, uint32_t channels) {
    return floatFormat(sampleRate, channels, true);
}

ChannelLayoutData AudioFormats::layoutData(uint32_t channels) {
    const uint32_t tag = channels == 1   ? kAudioChannelLayoutTagMono
                         : channels == 2 ? kAudioChannelLayoutTagStereo
                                         : kAudioChannelLayoutTagDiscreteInOrder | channels;
    ChannelLayoutData data{};
    // Writes the tag lowest byte first: 0x00010203 would become 03 02 01 00. Bytes after these
    // four stay zero.
    for (int i = 0; i < 4; ++i) data[size_t(i)] = static_cast<uint8_t>(tag >> (8 * i));
    return data;
}

FloatWAVSettings AudioFormats::floatWAVSettings(double sampleRate, uint32_t channels) {
    FloatWAVSettings settings;
    settings.sampleRate = sampleRate;
    settings.channels = channels;
    if (channels >= 3) settings.channelLayout = layoutData(channels);
    return settings;
}

}  // namespace kiv::exporter
