#pragma once
// What the readers of media files share: the check every reader of a media file makes first (so a
// missing file reads alike whatever opens it), a stream's times, a file's time 0 and a stream's
// transform.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ffmpeg.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media::detail {

inline std::string quotedFileName(const std::filesystem::path& path) {
    return "\"" + path.filename().string() + "\"";
}

// Opened without blocking, so a FIFO or a device is refused rather than waited on.
inline foundation::Status checkMediaFileReadable(const std::filesystem::path& path) {
    auto opened = foundation::openRegularFile(path, "media file", foundation::FileNaming::fileName);
    if (!opened) return opened.error();
    return {};
}

// A stream timestamp as media time, exact in the stream's own timescale when its base is 1/n and in
// microseconds otherwise; none when the stream does not know it.
inline std::optional<foundation::MediaTime> streamTime(int64_t value, AVRational base) {
    if (value == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) return std::nullopt;
    if (base.num == 1) return foundation::MediaTime::make(value, base.den);
    return foundation::MediaTime::make(av_rescale_q(value, base, AVRational{1, 1000000}), 1000000);
}

// Whether libavformat reads the file with the demuxer of that name (a demuxer may go by several:
// "mov,mp4,m4a,3gp,3g2,mj2").
inline bool demuxerIs(const AVInputFormat* demuxer, std::string_view name) {
    std::string_view names = demuxer && demuxer->name ? demuxer->name : "";
    while (!names.empty()) {
        const size_t comma = names.find(',');
        if (names.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

inline bool demuxerIs(const AVFormatContext* format, std::string_view name) {
    return demuxerIs(format->iformat, name);
}

// Where the timeline of a file that libavformat reads begins, on its streams' clock: every reader
// of such a file (probe, thumbnails, the envelope) counts from here, and so does FFmpeg's seek,
// which the preview player's start goes through. It is the file's start: the earliest start of its
// streams as their first packets give it (libavformat's `AVFormatContext.start_time`, taken from
// the streams it has seen a packet of). A stream's own start is no measure of it: libavformat gives
// a stream none of whose packets fall in its first look at the file the file's start, so a time 0
// taken from the pictures would move with how far that look reaches. It is exact on the clock of
// the stream it comes from where one does (libavformat rounds it to the microsecond); zero where no
// stream knows where it starts. A QuickTime or MPEG-4 movie places its media through its edit lists
// (libavformat's, or ours, which then asks for its media times): its time 0 is zero.
inline foundation::MediaTime fileOrigin(const AVFormatContext* format) {
    if (demuxerIs(format, "mov") || format->start_time == AV_NOPTS_VALUE)
        return foundation::MediaTime::zero();
    std::optional<foundation::MediaTime> exact;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const auto start = streamTime(stream->start_time, stream->time_base);
        if (!start ||
            av_rescale_q(stream->start_time, stream->time_base, AV_TIME_BASE_Q) != format->start_time)
            continue;
        if (!exact || *start < *exact) exact = start;
    }
    return exact.value_or(foundation::MediaTime::make(format->start_time, AV_TIME_BASE));
}

// The stream's display matrix as a transform; the identity without one.
inline foundation::AffineTransform displayTransform(const AVStream* stream) {
    const int32_t* m = ffmpeg::displayMatrix(stream);
    if (!m) return foundation::AffineTransform::identity();
    constexpr double kUnit = 65536.0;  // 16.16 fixed point
    return foundation::AffineTransform{m[0] / kUnit, m[1] / kUnit, m[3] / kUnit,
                                       m[4] / kUnit, m[6] / kUnit, m[7] / kUnit};
}

}  // namespace kiv::media::detail
