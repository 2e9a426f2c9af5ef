#pragma once
// The movie writer's terms for the validated encode settings.
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::exporter {

media::MovieFileType movieFileType(Container container);
// From VideoSettings::outputSettings(): codec, size, BT.709 tags, the hardware preference and, for
// H.264 and HEVC, the compression settings.
media::VideoEncodingSettings videoEncodingSettings(const VideoOutputSettings& settings);

}  // namespace kiv::exporter
