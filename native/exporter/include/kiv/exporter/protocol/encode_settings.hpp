#pragma once
// The validated description of one movie to encode, and the arithmetic and writer settings that
// follow from it. Built only from a WireEncodeStart; once built, nothing downstream checks again.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/exporter/protocol/wire_records.hpp"
#include "kiv/foundation/media_time.hpp"

namespace kiv::exporter {

enum class VideoCodec { h264, hevc, prores422, prores422hq, prores4444 };
enum class Container { mp4, mov };
enum class AudioTrackCodec { aac, pcm };

template <>
struct ChoiceCases<VideoCodec> {
    static constexpr std::array<std::pair<VideoCodec, std::string_view>, 5> kCases{{
        {VideoCodec::h264, "h264"},
        {VideoCodec::hevc, "hevc"},
        {VideoCodec::prores422, "prores422"},
        {VideoCodec::prores422hq, "prores422hq"},
        {VideoCodec::prores4444, "prores4444"},
    }};
};

template <>
struct ChoiceCases<Container> {
    static constexpr std::array<std::pair<Container, std::string_view>, 2> kCases{{
        {Container::mp4, "mp4"},
        {Container::mov, "mov"},
    }};
};

template <>
struct ChoiceCases<AudioTrackCodec> {
    static constexpr std::array<std::pair<AudioTrackCodec, std::string_view>, 2> kCases{{
        {AudioTrackCodec::aac, "aac"},
        {AudioTrackCodec::pcm, "pcm"},
    }};
};

// The request name of a case ("h264", "mov", "pcm").
template <class E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [option, raw] : ChoiceCases<E>::kCases) {
        if (option == value) return raw;
    }
    return {};
}

constexpr bool isProRes(VideoCodec codec) {
    return codec == VideoCodec::prores422 || codec == VideoCodec::prores422hq ||
           codec == VideoCodec::prores4444;
}

// numerator frames per denominator seconds. Equal only field by field: 30/1 is not 60/2.
struct FrameRate {
    int32_t numerator = 0;
    int32_t denominator = 1;

    // Both in 1...1000000 and their ratio in 0.01...1000 frames per second.
    static Validated<FrameRate> validated(int64_t numerator, int64_t denominator);

    double framesPerSecond() const { return double(numerator) / double(denominator); }
    // The smallest multiple of the numerator that is at least 600 (the numerator itself from 600
    // up): the video track's media time scale, fine enough for every frame time.
    int32_t trackTimeScale() const;
    // Frame n at n × denominator / numerator seconds, exactly.
    foundation::MediaTime timeOfFrame(int64_t frame) const;
    // ⌊frames × denominator × sampleRate / numerator⌋, the product formed in 128 bits.
    int64_t samplesInFrames(int64_t frames, int64_t sampleRate) const;
    double secondsForFrames(int64_t frames) const;

    bool operator==(const FrameRate&) const = default;
};

// What the movie writer is asked for; the codec-independent part always, the compression part
// only for H.264 and HEVC (ProRes takes neither a bit rate nor a key-frame interval).
enum class ColorPrimaries { itu709 };
enum class TransferFunction { itu709 };
enum class YCbCrMatrix { itu709 };
enum class VideoProfileLevel { h264HighAutoLevel, hevcMainAutoLevel };
enum class H264EntropyMode { cabac };

struct VideoColorProperties {
    ColorPrimaries primaries = ColorPrimaries::itu709;
    TransferFunction transferFunction = TransferFunction::itu709;
    YCbCrMatrix yCbCrMatrix = YCbCrMatrix::itu709;

    bool operator==(const VideoColorProperties&) const = default;
};

struct VideoCompressionSettings {
    int64_t averageBitRate = 0;
    double expectedSourceFrameRate = 0;
    double maxKeyFrameIntervalDuration = 2.0;  // seconds; no interval is counted in frames
    bool allowFrameReordering = true;
    VideoProfileLevel profileLevel = VideoProfileLevel::h264HighAutoLevel;
    std::optional<H264EntropyMode> entropyMode;  // H.264 only

    bool operator==(const VideoCompressionSettings&) const = default;
};

struct VideoOutputSettings {
    VideoCodec codec = VideoCodec::h264;
    int64_t width = 0;
    int64_t height = 0;
    VideoColorProperties color;
    // Asks for a hardware encoder where there is one; a software encoder is acceptable.
    bool preferHardwareEncoder = true;
    std::optional<VideoCompressionSettings> compression;

    bool operator==(const VideoOutputSettings&) const = default;
};

struct VideoSettings {
    VideoCodec codec = VideoCodec::h264;
    int64_t width = 0;   // 2...16384
    int64_t height = 0;  // 2...16384
    FrameRate frameRate;
    std::optional<int64_t> bitrate;                 // 10000...2000000000 bit/s
    std::optional<double> keyFrameIntervalSeconds;  // (0, 3600]
    std::optional<int64_t> frames;                  // 1...2147483646

    static Validated<VideoSettings> fromWire(const WireEncodeStart::Video& wire);

    // One packed RGBA frame on the frame pipe.
    int64_t frameByteCount() const { return width * height * 4; }
    // The given bit rate, or 0.12 (HEVC: 0.08) bits a pixel a frame, kept within 1 to 400 Mbit/s.
    int64_t effectiveBitrate() const;
    VideoOutputSettings outputSettings() const;
};

struct AudioTrackSettings {
    static constexpr int64_t kDefaultBitrate = 192000;

    std::filesystem::path input;
    AudioTrackCodec codec = AudioTrackCodec::aac;
    int64_t bitrate = kDefaultBitrate;  // 8000...1000000; used for AAC only

    static Validated<AudioTrackSettings> fromWire(const WireEncodeStart::Audio& wire);
};

struct EncodeSettings {
    std::filesystem::path output;  // absolute, standardized
    Container container = Container::mov;
    VideoSettings video;
    std::optional<AudioTrackSettings> audio;  // none: a movie without sound

    static Validated<EncodeSettings> fromWire(const WireEncodeStart& wire);
};

}  // namespace kiv::exporter
