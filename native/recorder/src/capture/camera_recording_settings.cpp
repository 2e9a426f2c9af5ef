/*
 * Defines what a camera can be asked to record and tests such a choice against a camera's formats
 * and against the encoder. Quality and codec values map to stored names, labels, pixel sizes and
 * four-character codes, and the two tests build on those maps. One test compares size and frame
 * rate with a format and also yields the list of modes a camera supports. The other asks a movie
 * writer, which is never started, whether it can take the codec at that size. Errors carry the
 * values their texts need.
 */
#include "kiv/recorder/capture/camera_recording_settings.hpp"

#include <system_error>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/identity.hpp"

namespace kiv::recorder {

std::string_view cameraQualityRawValue(CameraQuality quality) {
    switch (quality) {
        case CameraQuality::hd720:
            return "hd720";
        case CameraQuality::hd1080:
            return "hd1080";
        case CameraQuality::uhd4K:
            return "uhd4K";
    }
    // Reached only by a value that is none of the enumerators. The other switches here fall back
    // in the same way, to 1080p or H.264.
    return "hd1080";
}

// Searches by comparing with cameraQualityRawValue, so the names are spelled in one place and both
// directions agree. Matching is exact, including case, and an unknown name gives nullopt. The raw
// names also go into the recorder's configuration signature text.
std::optional<CameraQuality> cameraQualityFromRawValue(std::string_view rawValue) {
    for (CameraQuality quality : kAllCameraQualities) {
        if (cameraQualityRawValue(quality) == rawValue) return quality;
    }
    return std::nullopt;
}

CameraDimensions cameraQualityDimensions(CameraQuality quality) {
    switch (quality) {
        case CameraQuality::hd720:
            return {1280, 720};
        case CameraQuality::hd1080:
            return {1920, 1080};
        case CameraQuality::uhd4K:
            return {3840, 2160};
    }
    return {1920, 1080};
}

std::string_view cameraQualityLabel(CameraQuality quality) {
    switch (quality) {
        case CameraQuality::hd720:
            return "720p";
        case CameraQuality::hd1080:
            return "1080p";
        case CameraQuality::uhd4K:
            return "4K";
    }
    return "1080p";
}

std::string_view cameraCodecRawValue(CameraCodec codec) {
    switch (codec) {
        case CameraCodec::h264:
            return "h264";
        case CameraCodec::proRes422:
            return "proRes422";
        case CameraCodec::proRes422HQ:
            return "proRes422HQ";
    }
    return "h264";
}

std::optional<CameraCodec> cameraCodecFromRawValue(std::string_view rawValue) {
    for (CameraCodec codec : kAllCameraCodecs) {
        if (cameraCodecRawValue(codec) == rawValue) return codec;
    }
    return std::nullopt;
}

std::string_view cameraCodecLabel(CameraCodec codec) {
    switch (codec) {
        case CameraCodec::h264:
            return "H.264";
        case CameraCodec::proRes422:
            return "ProRes 422";
        case CameraCodec::proRes422HQ:
            return "ProRes 422 HQ";
    }
    return "H.264";
}

// These codes are read back by videoEncodingSettings and compared with the finished movie in
// CameraConfiguration::verifyRecording. A new codec has to be added in both mappings, or
// validateEncoder refuses it as unsupported.
uint32_t cameraCodecType(CameraCodec codec) {
    switch (codec) {
        case CameraCodec::h264:
            return foundation::fourCharCode("avc1");
        case CameraCodec::proRes422:
            return foundation::fourCharCode("apcn");
        case CameraCodec::proRes422HQ:
            return foundation::fourCharCode("apch");
    }
    return foundation::fourCharCode("avc1");
}

CameraOutputSettings cameraOutputSettings(CameraCodec codec, CameraDimensions dimensions) {
    return {cameraCodecType(codec), dimensions.width, dimensions.height};
}

std::optional<media::VideoEncodingSettings> videoEncodingSettings(const CameraOutputSettings& output) {
    media::VideoEncodingSettings settings;
    if (output.codecType == foundation::fourCharCode("avc1")) {
        settings.codec = media::VideoCodecType::h264;
    } else if (output.codecType == foundation::fourCharCode("apcn")) {
        settings.codec = media::VideoCodecType::proRes422;
    } else if (output.codecType == foundation::fourCharCode("apch")) {
        settings.codec = media::VideoCodecType::proRes422HQ;
    } else {
        // A code outside the three known ones gives no settings at all, where cameraCodecType
        // would fall back to H.264.
        return std::nullopt;
    }
    settings.width = output.width;
    settings.height = output.height;
    return settings;
}

CameraDeviceFormat CameraDeviceFormat::of(const capture::CameraFormat& format) {
    // The media subtype is left out, so formats that differ only in it look alike to accepts.
    // CameraConfiguration::apply then takes the first of them.
    return {{format.width, format.height}, format.frameRateRanges};
}

// supportedModes makes an entry for each quality even when no rate fits, so a map that is not
// empty proves nothing. Only a quality with at least one rate counts.
bool hasModes(const CameraSupportedModes& modes) {
    for (const auto& [quality, rates] : modes) {
        if (!rates.empty()) return true;
    }
    return false;
}

CameraConfigurationError CameraConfigurationError::unsupportedMode(const CameraRecordingSettings& settings) {
    CameraConfigurationError error(Kind::unsupportedMode);
    error.quality_ = settings.quality;
    error.frameRate_ = settings.frameRate;
    error.codec_ = settings.codec;
    return error;
}

CameraConfigurationError CameraConfigurationError::unsupportedCodec(CameraCodec codec) {
    CameraConfigurationError error(Kind::unsupportedCodec);
    error.codec_ = codec;
    return error;
}

CameraConfigurationError CameraConfigurationError::unexpectedCodec(CameraCodec codec) {
    CameraConfigurationError error(Kind::unexpectedCodec);
    error.codec_ = codec;
    return error;
}

CameraConfigurationError CameraConfigurationError::missingVideoConnection() {
    return CameraConfigurationError(Kind::missingVideoConnection);
}

std::string CameraConfigurationError::description() const {
    // Each case dereferences only the optionals that the factory for its kind has filled. A text
    // that uses another value needs that factory to set it first.
    switch (kind_) {
        case Kind::unsupportedMode:
            return "This camera does not offer " + std::string(cameraQualityLabel(*quality_)) + " at " +
                   std::to_string(*frameRate_) + " fps. Choose a supported resolution and frame rate.";
        case Kind::unsupportedCodec:
            return "This Mac cannot record " + std::string(cameraCodecLabel(*codec_)) +
                   " at the selected resolution.";
        case Kind::unexpectedCodec:
            return "The camera did not produce the selected " + std::string(cameraCodecLabel(*codec_)) +
                   " recording.";
        case Kind::missingVideoConnection:
            return "The camera did not provide a video connection.";
    }
    return "The camera did not provide a video connection.";
}

std::string description(const CameraEncoderError& error) {
    if (const auto* camera = std::get_if<CameraConfigurationError>(&error)) return camera->description();
    return std::get<foundation::Error>(error).message;
}

bool CameraRecordingSettings::accepts(const CameraDeviceFormat& format) const {
    // The size must match exactly: for hd720 a 1280 by 720 format passes and 1280 by 800 does not.
    // The rate may lie anywhere in one range, both ends included, so a range of 15 to 30 takes 24
    // and 30 but refuses 60.
    if (format.dimensions != cameraQualityDimensions(quality)) return false;
    if (frameRate <= 0) return false;
    const double rate = frameRate;
    for (const auto& range : format.frameRateRanges) {
        if (range.minFrameRate <= rate && rate <= range.maxFrameRate) return true;
    }
    return false;
}

CameraSupportedModes CameraRecordingSettings::supportedModes(std::span<const CameraDeviceFormat> formats) {
    CameraSupportedModes modes;
    for (CameraQuality quality : kAllCameraQualities) {
        // Taking the reference creates the entry, so a quality without a fitting rate stays in the
        // map with an empty list.
        auto& rates = modes[quality];
        for (int rate : kFrameRates) {
            // The codec is only there to complete the settings; accepts does not look at it.
            const CameraRecordingSettings setting{quality, rate, CameraCodec::h264};
            for (const auto& format : formats) {
                if (setting.accepts(format)) {
                    rates.push_back(rate);
                    // One fitting format is enough. Without the break a rate offered by two
                    // formats would be listed twice.
                    break;
                }
            }
        }
    }
    return modes;
}

foundation::Expected<void, CameraEncoderError> CameraRecordingSettings::validateEncoder(
    const CameraEncoderProbe& probe) const {
    std::filesystem::path folder = probe.folder;
    if (folder.empty()) {
        // With an error code the lookup reports a failure instead of throwing, and /tmp takes its
        // place.
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error);
        if (error) folder = "/tmp";
    }
    // The writer creates nothing until it starts writing, and it is never started: the path only
    // tells it which container to ask about.
    auto writer = media::MovieWriter::create(folder / (foundation::makeUuid() + ".mov"),
                                             media::MovieFileType::quickTimeMovie, probe.writerOptions);
    if (!writer) return CameraEncoderError(writer.error());
    const auto settings =
        videoEncodingSettings(cameraOutputSettings(codec, cameraQualityDimensions(quality)));
    // An error from creating the writer is passed on as it is, while a refusal of the settings
    // becomes unsupportedCodec. For proRes422 at uhd4K the question is whether the writer can
    // apply "apcn" at 3840 by 2160; the frame rate plays no part.
    if (!settings || !(*writer)->canApply(*settings)) {
        return CameraEncoderError(CameraConfigurationError::unsupportedCodec(codec));
    }
    return {};
}

}  // namespace kiv::recorder
