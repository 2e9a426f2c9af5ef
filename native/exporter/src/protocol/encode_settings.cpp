/*
 * Turns an encode request into typed settings, checking each field on the way, and derives from
 * them the numbers an encoder needs. EncodeSettings::fromWire drives the video and audio parts and
 * returns at the first failure, so a request with several mistakes reports one. Rules that join
 * several fields run after the fields themselves have passed. The arithmetic in FrameRate and
 * VideoSettings has no checks of its own and relies on the ranges enforced here.
 */
#include "kiv/exporter/protocol/encode_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace kiv::exporter {

namespace {

// The upper bound also keeps the byte size of a four-byte-per-pixel frame within 32 bits: 16384 *
// 16384 * 4 = 1073741824.
constexpr IntegerRange kFrameSizeRange{2, 16384};
constexpr IntegerRange kFrameRateTermRange{1, 1000000};
constexpr IntegerRange kVideoBitrateRange{10000, 2000000000};
constexpr IntegerRange kAudioBitrateRange{8000, 1000000};
constexpr IntegerRange kFrameCountRange{1, 2147483646};

// A positive bit rate rounded half away from zero, then range-checked. A value too large for a
// 64-bit integer gets the same range message, its "got" part in shortest floating-point form.
Validated<int64_t> roundedBitrate(double value, std::string_view field, IntegerRange range) {
    // Positive does not yet mean in range: 0.4 passes here, rounds to 0 and is refused by the
    // range check at the end.
    auto positive = Validate::positive(value, field);
    if (!positive) return positive.error();
    double rounded = std::round(*positive);
    // Converting a double of 2^63 or more to int64_t is undefined behaviour, so such a value must
    // not reach the cast below.
    if (rounded >= 0x1p63) {
        char got[32];
        auto end = std::to_chars(got, got + sizeof got, rounded).ptr;
        return ValidationError{std::string(field) + " must be between " + std::to_string(range.lower) +
                               " and " + std::to_string(range.upper) + " (got " + std::string(got, end) +
                               ")."};
    }
    return Validate::integer(static_cast<int64_t>(rounded), field, range);
}

// Two names of one file: the same path, or (through a symbolic or hard link) the same device
// and inode. Writing the movie over its own sound source would destroy the source mid-read.
bool namesSameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b) return true;
    struct stat first {};
    struct stat second {};
    // An output that does not exist yet fails stat and so counts as a different file.
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

Validated<FrameRate> FrameRate::validated(int64_t numerator, int64_t denominator) {
    auto n = Validate::integer(numerator, "video.frameRateNumerator", kFrameRateTermRange);
    if (!n) return n.error();
    auto d = Validate::integer(denominator, "video.frameRateDenominator", kFrameRateTermRange);
    if (!d) return d.error();
    // Terms that are each in range can still form a useless rate, such as 1/1000000, so the
    // quotient has its own limits. 30000/1001, about 29.97, passes.
    double ratio = double(*n) / double(*d);
    if (ratio < 0.01 || ratio > 1000) {
        return ValidationError{"The frame rate must be between 0.01 and 1000 frames per second."};
    }
    return FrameRate{static_cast<int32_t>(*n), static_cast<int32_t>(*d)};
}

// Gives the smallest multiple of the numerator that is at least 600: 24 becomes 24 * 25 = 600, 7
// becomes 7 * 86 = 602, and 30000 stays as it is. Being a multiple, it lets every frame time be a
// whole number of units. The numerator must not be zero, which validated ensures.
int32_t FrameRate::trackTimeScale() const {
    return numerator * std::max(int32_t{1}, (numerator + 599) / numerator);
}

// The time stays a fraction instead of rounded seconds, so no error builds up: frame 100 at
// 30000/1001 is 100100/30000.
foundation::MediaTime FrameRate::timeOfFrame(int64_t frame) const {
    return foundation::MediaTime::make(frame * denominator, numerator);
}

// Rounds down for positive counts: at 30000/1001 and 48000 Hz one frame is 1601.6 samples and
// gives 1601, while five frames give exactly 8008. Adding up single frames would therefore lose
// samples; convert the running total instead. The product needs 128 bits because two billion
// frames times a large denominator and a sample rate exceeds 64.
int64_t FrameRate::samplesInFrames(int64_t frames, int64_t sampleRate) const {
    __int128 product = static_cast<__int128>(frames * denominator) * sampleRate;
    return static_cast<int64_t>(product / numerator);
}

double FrameRate::secondsForFrames(int64_t frames) const {
    return double(frames) * double(denominator) / double(numerator);
}

Validated<VideoSettings> VideoSettings::fromWire(const WireEncodeStart::Video& wire) {
    VideoSettings settings;
    // The codec is read first because the even-size rules below depend on it.
    auto codec = Validate::choice<VideoCodec>(wire.codec, "video.codec");
    if (!codec) return codec.error();
    settings.codec = *codec;

    auto width = Validate::integer(wire.width, "video.width", kFrameSizeRange);
    if (!width) return width.error();
    auto height = Validate::integer(wire.height, "video.height", kFrameSizeRange);
    if (!height) return height.error();
    settings.width = *width;
    settings.height = *height;

    // H.264 and HEVC need both sides even, the two ProRes 422 kinds just the width, and ProRes
    // 4444 neither. So prores422 takes 1920x1081 but not 1921x1080. An even height is never asked
    // for without an even width, which the wording of the message relies on.
    bool needsEvenHeight = settings.codec == VideoCodec::h264 || settings.codec == VideoCodec::hevc;
    bool needsEvenWidth = settings.codec != VideoCodec::prores4444;
    if ((needsEvenWidth && settings.width % 2 != 0) || (needsEvenHeight && settings.height % 2 != 0)) {
        return ValidationError{std::string(rawValue(settings.codec)) + " needs " +
                               (needsEvenHeight ? "an even width and height" : "an even width") + " (got " +
                               std::to_string(settings.width) + "x" + std::to_string(settings.height) + ")."};
    }

    auto frameRate = FrameRate::validated(wire.frameRateNumerator, wire.frameRateDenominator);
    if (!frameRate) return frameRate.error();
    settings.frameRate = *frameRate;

    // Without a bit rate the field stays empty and effectiveBitrate works one out. A given one is
    // range-checked for ProRes too, although outputSettings does not use it there.
    if (wire.bitrate) {
        auto bitrate = roundedBitrate(*wire.bitrate, "video.bitrate", kVideoBitrateRange);
        if (!bitrate) return bitrate.error();
        settings.bitrate = *bitrate;
    }
    if (wire.keyFrameIntervalSeconds) {
        auto interval = Validate::positive(*wire.keyFrameIntervalSeconds, "video.keyFrameIntervalSeconds");
        if (!interval) return interval.error();
        if (*interval > 3600) return ValidationError{"video.keyFrameIntervalSeconds must be at most 3600."};
        settings.keyFrameIntervalSeconds = *interval;
    }
    if (wire.frames) {
        auto frames = Validate::integer(*wire.frames, "video.frames", kFrameCountRange);
        if (!frames) return frames.error();
        settings.frames = *frames;
    }
    return settings;
}

int64_t VideoSettings::effectiveBitrate() const {
    if (bitrate) return *bitrate;
    double factor = codec == VideoCodec::hevc ? 0.08 : 0.12;
    double value = factor * (frameRate.framesPerSecond() * double(width * height));
    if (value <= 1000000) value = 1000000;
    if (value > 400000000) value = 400000000;
    return static_cast<int64_t>(value);
}

VideoOutputSettings VideoSettings::outputSettings() const {
    VideoOutputSettings settings;
    settings.codec = codec;
    settings.width = width;
    settings.height = height;
    // ProRes leaves with compression empty, which videoEncodingSettings takes as having no bit
    // rate or key frame interval to pass on.
    if (isProRes(codec)) return settings;
    settings.compression = VideoCompressionSettings{
        .averageBitRate = effectiveBitrate(),
        .expectedSourceFrameRate = frameRate.framesPerSecond(),
        .maxKeyFrameIntervalDuration = keyFrameIntervalSeconds.value_or(2.0),
        .allowFrameReordering = true,
        .profileLevel = codec == VideoCodec::h264 ? VideoProfileLevel::h264HighAutoLevel
                                                  : VideoProfileLevel::hevcMainAutoLevel,
        .entropyMode = codec == VideoCodec::h264 ? std::optional(H264EntropyMode::cabac) : std::nullopt,
    };
    return settings;
}

// The bit rate is checked against the same range whichever codec was chosen, so a bad value is
// refused for PCM as well.
Validated<AudioTrackSettings> AudioTrackSettings::fromWire(const WireEncodeStart::Audio& wire) {
    AudioTrackSettings settings;
    auto input = Validate::absolutePath(wire.input, "audio.input");
    if (!input) return input.error();
    settings.input = std::move(input).value();
    auto codec = Validate::choice<AudioTrackCodec>(wire.codec, "audio.codec");
    if (!codec) return codec.error();
    settings.codec = *codec;
    if (wire.bitrate) {
        auto bitrate = roundedBitrate(*wire.bitrate, "audio.bitrate", kAudioBitrateRange);
        if (!bitrate) return bitrate.error();
        settings.bitrate = *bitrate;
    }
    return settings;
}

Validated<EncodeSettings> EncodeSettings::fromWire(const WireEncodeStart& wire) {
    EncodeSettings settings;
    auto output = Validate::absolutePath(wire.output, "output");
    if (!output) return output.error();
    settings.output = std::move(output).value();
    auto container = Validate::choice<Container>(wire.container, "container");
    if (!container) return container.error();
    settings.container = *container;
    auto video = VideoSettings::fromWire(wire.video);
    if (!video) return video.error();
    settings.video = std::move(video).value();
    if (wire.audio) {
        auto audio = AudioTrackSettings::fromWire(*wire.audio);
        if (!audio) return audio.error();
        settings.audio = std::move(audio).value();
    }

    // These pairs are valid field by field and fail just in combination, so they wait until both
    // the container and the codecs are known. Any other container skips the block.
    if (settings.container == Container::mp4) {
        if (isProRes(settings.video.codec)) {
            return ValidationError{std::string(rawValue(settings.video.codec)) + " needs container \"mov\"."};
        }
        if (settings.audio && settings.audio->codec == AudioTrackCodec::pcm) {
            return ValidationError{"PCM audio needs container \"mov\"."};
        }
    }
    // Comes last since it needs both paths validated, and it may touch the file system, unlike the
    // comparisons above.
    if (settings.audio && namesSameFile(settings.audio->input, settings.output)) {
        return ValidationError{"output must not be the audio input file."};
    }
    return settings;
}

}  // namespace kiv::exporter
