#pragma once
// The modes a camera is recorded in (a resolution, one of five frame rates and a codec), the rule
// that says whether a camera format can deliver one, the table of modes a camera offers, and the
// check that this machine can encode the chosen codec at the chosen size.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::recorder {

enum class CameraQuality { hd720, hd1080, uhd4K };

// Every quality, in the order they are listed everywhere.
inline constexpr std::array<CameraQuality, 3> kAllCameraQualities{CameraQuality::hd720, CameraQuality::hd1080,
                                                                  CameraQuality::uhd4K};

struct CameraDimensions {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CameraDimensions&) const = default;
};

// "hd720", "hd1080", "uhd4K": the stored and identifying text of a quality.
std::string_view cameraQualityRawValue(CameraQuality quality);
// The quality of an exact raw value; any other text gives none.
std::optional<CameraQuality> cameraQualityFromRawValue(std::string_view rawValue);
// 1280 × 720, 1920 × 1080, 3840 × 2160.
CameraDimensions cameraQualityDimensions(CameraQuality quality);
// "720p", "1080p", "4K": the text of menus and error sentences.
std::string_view cameraQualityLabel(CameraQuality quality);

enum class CameraCodec { h264, proRes422, proRes422HQ };

inline constexpr std::array<CameraCodec, 3> kAllCameraCodecs{CameraCodec::h264, CameraCodec::proRes422,
                                                             CameraCodec::proRes422HQ};

// "h264", "proRes422", "proRes422HQ".
std::string_view cameraCodecRawValue(CameraCodec codec);
std::optional<CameraCodec> cameraCodecFromRawValue(std::string_view rawValue);
// "H.264", "ProRes 422", "ProRes 422 HQ".
std::string_view cameraCodecLabel(CameraCodec codec);
// The codec's four-character code: 'avc1', 'apcn', 'apch'.
uint32_t cameraCodecType(CameraCodec codec);

// What the camera movie is encoded as: the codec's type and the picture size, nothing else (no bit
// rate, quality or colour).
struct CameraOutputSettings {
    uint32_t codecType = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CameraOutputSettings&) const = default;
};

CameraOutputSettings cameraOutputSettings(CameraCodec codec, CameraDimensions dimensions);
// The movie writer's settings for a camera movie; none for a codec type the writer does not know.
std::optional<media::VideoEncodingSettings> videoEncodingSettings(const CameraOutputSettings& output);

// What the settings logic needs of a camera format: its picture size and its frame-rate ranges.
struct CameraDeviceFormat {
    CameraDimensions dimensions;
    std::vector<capture::FrameRateRange> frameRateRanges;

    static CameraDeviceFormat of(const capture::CameraFormat& format);
};

// The frame rates a camera offers at each quality: every quality present, its rates ascending.
using CameraSupportedModes = std::map<CameraQuality, std::vector<int>>;

// Whether any quality has a rate.
bool hasModes(const CameraSupportedModes& modes);

struct CameraRecordingSettings;

// Why a camera cannot be configured or recorded as asked. Its description is the sentence the
// user reads.
class CameraConfigurationError {
  public:
    enum class Kind { unsupportedMode, unsupportedCodec, unexpectedCodec, missingVideoConnection };

    static CameraConfigurationError unsupportedMode(const CameraRecordingSettings& settings);
    static CameraConfigurationError unsupportedCodec(CameraCodec codec);
    static CameraConfigurationError unexpectedCodec(CameraCodec codec);
    static CameraConfigurationError missingVideoConnection();

    Kind kind() const { return kind_; }
    // unsupportedMode's settings.
    const std::optional<CameraQuality>& quality() const { return quality_; }
    const std::optional<int>& frameRate() const { return frameRate_; }
    // The codec of unsupportedMode, unsupportedCodec and unexpectedCodec.
    const std::optional<CameraCodec>& codec() const { return codec_; }

    std::string description() const;

    bool operator==(const CameraConfigurationError&) const = default;

  private:
    explicit CameraConfigurationError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::optional<CameraQuality> quality_;
    std::optional<int> frameRate_;
    std::optional<CameraCodec> codec_;
};

// Where the encoder check probes, and with which writer options (tests refuse through their hooks).
struct CameraEncoderProbe {
    // The system's temporary folder when empty.
    std::filesystem::path folder;
    media::MovieWriterOptions writerOptions;
};

// The encoder check fails with the camera's own error, or with the writer's error unchanged when
// the probe writer cannot be made.
using CameraEncoderError = std::variant<CameraConfigurationError, foundation::Error>;
std::string description(const CameraEncoderError& error);

struct CameraRecordingSettings {
    // The only frame rates the camera is recorded at.
    static constexpr std::array<int, 5> kFrameRates{24, 25, 30, 50, 60};

    CameraQuality quality = CameraQuality::hd1080;
    int frameRate = 30;
    CameraCodec codec = CameraCodec::h264;

    bool operator==(const CameraRecordingSettings&) const = default;

    // Whether the format delivers this quality's exact size at this frame rate (the codec plays
    // no part).
    bool accepts(const CameraDeviceFormat& format) const;
    // The frame rates that at least one of the formats accepts, at every quality.
    static CameraSupportedModes supportedModes(std::span<const CameraDeviceFormat> formats);

    // Whether this machine can encode the codec at the quality's size. Nothing is written.
    foundation::Expected<void, CameraEncoderError> validateEncoder(
        const CameraEncoderProbe& probe = {}) const;
};

}  // namespace kiv::recorder
