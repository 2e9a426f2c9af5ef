/*
 * Translates the exporter's own output settings into the types the media library takes. It checks
 * nothing itself and copies the values as they come.
 */
#include "kiv/exporter/encode/writer_settings.hpp"

namespace kiv::exporter {

media::MovieFileType movieFileType(Container container) {
    // Every container other than mp4 is written as a QuickTime movie.
    return container == Container::mp4 ? media::MovieFileType::mpeg4 : media::MovieFileType::quickTimeMovie;
}

media::VideoEncodingSettings videoEncodingSettings(const VideoOutputSettings& settings) {
    media::VideoEncodingSettings result;
    // With no default label, compilers that check enum switches can point out a codec that was
    // added but not mapped here.
    switch (settings.codec) {
        case VideoCodec::h264:
            result.codec = media::VideoCodecType::h264;
            break;
        case VideoCodec::hevc:
            result.codec = media::VideoCodecType::hevc;
            break;
        case VideoCodec::prores422:
            result.codec = media::VideoCodecType::proRes422;
            break;
        case VideoCodec::prores422hq:
            result.codec = media::VideoCodecType::proRes422HQ;
            break;
        case VideoCodec::prores4444:
            result.codec = media::VideoCodecType::proRes4444;
            break;
    }
    result.width = static_cast<int32_t>(settings.width);
    result.height = static_cast<int32_t>(settings.height);
    // Only BT.709 can be asked for.
    result.color = {media::ColorPrimaries::bt709, media::TransferFunction::bt709, media::YCbCrMatrix::bt709};
    result.preferHardwareEncoder = settings.preferHardwareEncoder;
    // VideoSettings::outputSettings gives ProRes no compression block, so for ProRes these fields
    // keep the defaults of result.
    if (settings.compression) {
        result.averageBitRate = settings.compression->averageBitRate;
        result.expectedFrameRate = settings.compression->expectedSourceFrameRate;
        result.maxKeyFrameIntervalSeconds = settings.compression->maxKeyFrameIntervalDuration;
        result.allowFrameReordering = settings.compression->allowFrameReordering;
        // What counts is that a mode is present, not which one; outputSettings sets it for H.264
        // and leaves it empty for HEVC.
        result.cabac = settings.compression->entropyMode.has_value();
    }
    return result;
}

}  // namespace kiv::exporter
