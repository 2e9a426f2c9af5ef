#pragma once
// How audio samples look on the exporter's audio side: 32-bit float linear PCM, one buffer per
// channel in memory, with an explicit discrete-in-order layout above two channels (channel n is the
// n-th channel, with no speaker position). Interleaved samples appear only in the blocks the encode's
// audio track converts to and in the float WAV files the audio processor writes.
#include <array>
#include <cstdint>
#include <optional>

namespace kiv::exporter {

// Channel layout tags, as stored in the 32-byte channel layout record of the audio file formats.
inline constexpr uint32_t kAudioChannelLayoutTagMono = 0x00640001;
inline constexpr uint32_t kAudioChannelLayoutTagStereo = 0x00650002;
inline constexpr uint32_t kAudioChannelLayoutTagDiscreteInOrder = 0x00930000;  // OR the channel count

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

// The format of a block of 32-bit float samples.
struct AudioFormat {
    double sampleRate = 0;  // frames per second
    uint32_t channels = 0;
    bool interleaved = false;
    // Set above two channels: kAudioChannelLayoutTag_DiscreteInOrder | channels. One and two
    // channels carry no explicit layout and mean mono and stereo.
    std::optional<uint32_t> layoutTag;

    bool operator==(const AudioFormat&) const = default;
};

// The channel layout record with one channel description, 32 bytes, little-endian: tag, bitmap 0,
// description count 0, then the one all-zero description.
using ChannelLayoutData = std::array<uint8_t, 32>;

// The settings of a float WAV output file: interleaved little-endian 32-bit floats.
struct FloatWAVSettings {
    uint32_t formatID = kAudioFormatLinearPCM;
    double sampleRate = 0;
    uint32_t channels = 0;
    int bitDepth = 32;
    bool isFloat = true;
    bool isBigEndian = false;
    bool isNonInterleaved = false;
    // Present only for 3 channels or more; one and two channels take the writer's default layout.
    std::optional<ChannelLayoutData> channelLayout;

    // The number of settings given: 7, or 8 with an explicit layout.
    int entryCount() const { return channelLayout ? 8 : 7; }
};

struct AudioFormats {
    AudioFormats() = delete;

    // The format of every in-memory block: non-interleaved float. None when the rate is not a
    // positive finite number or there is no channel.
    static std::optional<AudioFormat> processing(double sampleRate, uint32_t channels);
    // The same, interleaved (what the encode's audio track converts to).
    static std::optional<AudioFormat> interleaved(double sampleRate, uint32_t channels);
    // Mono for 1, stereo for 2, discrete in order for any other count (0 included).
    static ChannelLayoutData layoutData(uint32_t channels);
    static FloatWAVSettings floatWAVSettings(double sampleRate, uint32_t channels);
};

}  // namespace kiv::exporter
