#include "kiv/media/media_probe.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "ffmpeg.hpp"
#include "held_timeline.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/movie_file.hpp"
#include "kiv/media/movie_reader.hpp"
#include "media_file.hpp"

namespace kiv::media {

using foundation::AffineTransform;
using foundation::Error;
using foundation::fourCharCode;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using foundation::Result;
using foundation::Size;

namespace {

using detail::quotedFileName;

// An 'mp4a' entry covers several codecs; the decoder configuration tells which, and the code we
// report is the codec's own ('aac ' for AAC-LC, '.mp3' for MPEG layer 3), as players list them.
uint32_t mp4aSubtype(const FormatDescription& format) {
    const auto configuration = mp4aConfiguration(format);
    if (!configuration) return format.codec;
    const uint8_t objectType = configuration->objectTypeIndication;
    if (objectType == 0x69 || objectType == 0x6B) return fourCharCode(".mp3");
    if (objectType >= 0x66 && objectType <= 0x68) return fourCharCode("aac ");
    if (objectType != 0x40) return format.codec;
    uint32_t audioObjectType = 2;
    const auto& info = configuration->decoderSpecificInfo;
    if (!info.empty()) {
        audioObjectType = info[0] >> 3;
        if (audioObjectType == 31 && info.size() >= 2)
            audioObjectType = 32 + ((uint32_t(info[0] & 0x07) << 3) | (info[1] >> 5));
    }
    switch (audioObjectType) {
        case 5:
            return fourCharCode("aach");
        case 29:
            return fourCharCode("aacp");
        case 23:
            return fourCharCode("aacl");
        case 39:
            return fourCharCode("aace");
        default:
            return fourCharCode("aac ");
    }
}

// The channel count and sample rate an AAC stream's own configuration (AudioSpecificConfig) states.
// A sample entry in an .mp4 or .m4a carries fixed template values there (2 channels, a 16-bit rate
// that cannot even hold 96000), so these are the ones to report.
std::optional<AacLayout> aacLayoutOf(const FormatDescription& format) {
    const auto configuration = mp4aConfiguration(format);
    if (!configuration || configuration->objectTypeIndication != 0x40 ||
        configuration->decoderSpecificInfo.empty())
        return std::nullopt;
    return aacLayout(configuration->decoderSpecificInfo);
}

uint32_t mediaSubtype(const FormatDescription& format) {
    if (format.mediaType != MediaType::audio) return format.codec;
    switch (format.codec) {
        case fourCharCode("mp4a"):
            return mp4aSubtype(format);
        // Every uncompressed PCM entry is linear PCM to a player.
        case fourCharCode("sowt"):
        case fourCharCode("twos"):
        case fourCharCode("in24"):
        case fourCharCode("in32"):
        case fourCharCode("fl32"):
        case fourCharCode("fl64"):
        case fourCharCode("raw "):
        case fourCharCode("NONE"):
            return fourCharCode("lpcm");
        default:
            return format.codec;
    }
}

bool decodable(const AVCodecTag* table, uint32_t fourcc) {
    const AVCodecTag* const tables[] = {table, nullptr};
    const AVCodecID id = av_codec_get_id(tables, foundation::littleEndianCodecTag(fourcc));
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

MediaTime shortestSampleDuration(const Track& track) {
    auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
    if (!cursor) return MediaTime::invalid();
    MediaTime shortest = MediaTime::invalid();
    do {
        const MediaTime duration = cursor->currentSampleDuration();
        if (duration.isNumeric() && duration.value > 0 && (!shortest.isValid() || duration < shortest))
            shortest = duration;
    } while (cursor->stepInDecodeOrder(1) == 1);
    return shortest;
}

Result<MediaInfo> probeWithFormat(const std::filesystem::path& path);

// The media of a track as its samples hold it, sample by sample in decode order, each from where it
// is shown on the media timeline.
detail::HeldTimeline heldMedia(const Track& track) {
    detail::HeldTimeline media;
    auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
    if (!cursor) return media;
    const double scale = track.naturalTimeScale();
    do {
        media.add(double(cursor->presentationTimeStamp().value) / scale,
                  double(cursor->currentSampleDuration().value) / scale);
    } while (cursor->stepInDecodeOrder(1) == 1);
    return media;
}

// Where a track's samples end on the movie timeline, in seconds, two ways: as its sample timing and
// edit list state it (`stated`), and as its samples hold it (`held`, see HeldTimeline), where the
// edits count as their samples fill them and a stretch that an edit states but no sample fills (an
// empty edit, a dwell on one picture, the part of an edit past the media) counts, like one between
// samples, for at most HeldTimeline::kLongestStretch. Nothing for a track without samples.
struct TrackEnds {
    double stated = 0;
    double held = 0;
};

std::optional<TrackEnds> trackEnds(const Track& track) {
    const detail::HeldTimeline media = heldMedia(track);
    if (media.isEmpty()) return std::nullopt;
    constexpr double kLongest = detail::HeldTimeline::kLongestStretch;
    std::optional<TrackEnds> ends;
    double heldAt = 0;  // where the edit starts on the held timeline
    for (const EditSegment& segment : track.segments()) {
        const MediaTimeRange& source = segment.timeMapping.source;
        const double length = segment.timeMapping.target.duration.seconds();
        if (!(length >= 0)) continue;
        const double from = source.start.seconds();
        double held = 0;  // of the edit's length, the part its samples fill, on either timeline
        double stated = 0;
        double unfilled = length;
        if (!segment.isEmpty && from < media.statedEnd()) {
            const double span = source.duration.seconds();
            if (span > 0) {
                // Its share of the media, at its own rate.
                const double to = std::min(from + span, media.statedEnd());
                held = std::clamp((media.held(to) - media.held(from)) * length / span, 0.0, length);
                stated = std::clamp((to - from) * length / span, 0.0, length);
                unfilled = length - held;
            } else {
                // A dwell shows one sample for its whole length.
                held = std::min(length, kLongest);
                stated = length;
                unfilled = 0;
            }
            const double statedEnd = segment.timeMapping.target.start.seconds() + stated;
            if (std::isfinite(heldAt + held) && std::isfinite(statedEnd)) {
                if (!ends) ends = TrackEnds{};
                ends->held = std::max(ends->held, heldAt + held);
                ends->stated = std::max(ends->stated, statedEnd);
            }
        }
        heldAt += held + std::min(unfilled, kLongest);
    }
    return ends;
}

// The end of what a file holds, from the ends its samples state and hold (see TrackEnds) and the
// length its headers state for it (`covered`: 0 when they state none): what the samples state
// counts in full as far as the headers' length reaches, and beyond it as far as they hold. So a
// long picture, a gap, a late start or an empty edit that the headers account for counts whole,
// while one box's claim (a sample, a fragment start or an edit of weeks in a file whose headers say
// seconds, or a header of weeks over seconds of samples) sizes nothing.
double heldEnd(double held, double stated, double covered) {
    return std::max(held, std::min(stated, covered));
}

// The length a movie's headers state for a track: the shorter of the movie's and the track's own
// where both state one. A fragmented movie's track header is written with the samples of the
// movie's header, if any, and says nothing of the fragments after it: there the movie's length
// (its extends header's where that is longer) covers the track alone. 0 when none is stated.
double coveredSeconds(const MovieReader& movie, const Track& track) {
    std::optional<double> covered;
    const MediaTime noLength = MediaTime::invalid();
    for (const MediaTime& length :
         {movie.statedDuration(), movie.isFragmented() ? noLength : track.statedDuration()}) {
        if (length.isNumeric()) covered = std::min(covered.value_or(length.seconds()), length.seconds());
    }
    return covered.value_or(0);
}

Result<MediaInfo> probeMovie(const MovieReader& movie, const std::filesystem::path& path) {
    const MovieReader* reader = &movie;
    // A movie whose tracks hold no sample at all (a fragmented one cut before its first fragment)
    // is left to libavformat, which may still say something about it.
    const auto& tracks = reader->tracks();
    if (!tracks.empty() && std::all_of(tracks.begin(), tracks.end(),
                                       [](const Track& track) { return track.sampleCount() == 0; }))
        return probeWithFormat(path);
    MediaInfo info;
    info.duration = reader->duration();
    for (const Track& track : reader->tracks()) {
        const auto& formats = track.formatDescriptions();
        const FormatDescription* first = formats.empty() ? nullptr : formats.front().get();
        if (track.mediaType() == MediaType::video) {
            VideoTrackInfo video;
            if (first) video.codec = mediaSubtype(*first);
            video.naturalSize = track.naturalSize();
            video.preferredTransform = track.preferredTransform();
            video.naturalTimeScale = track.naturalTimeScale();
            video.minFrameDuration = shortestSampleDuration(track);
            video.nominalFrameRate = float(track.nominalFrameRate());
            video.timeRange = track.timeRange();
            if (first && decodable(avformat_get_mov_video_tags(), first->codec)) info.isPlayable = true;
            info.videoTracks.push_back(std::move(video));
        } else if (track.mediaType() == MediaType::audio) {
            AudioTrackInfo audio;
            if (first) {
                audio.codec = mediaSubtype(*first);
                audio.channels = first->channelCount;
                audio.sampleRate = first->sampleRate;
                if (const auto aac = aacLayoutOf(*first)) {
                    audio.channels = aac->channels;
                    audio.sampleRate = aac->sampleRate;
                }
            }
            audio.naturalTimeScale = track.naturalTimeScale();
            audio.timeRange = track.timeRange();
            if (first && decodable(avformat_get_mov_audio_tags(), first->codec)) info.isPlayable = true;
            info.audioTracks.push_back(std::move(audio));
        }
    }
    return info;
}

// ---- Other containers through libavformat ---------------------------------------------------

uint32_t codecSubtype(const AVCodecParameters* codec) {
    switch (codec->codec_id) {
        case AV_CODEC_ID_H264:
            return fourCharCode("avc1");
        case AV_CODEC_ID_HEVC:
            return fourCharCode("hvc1");
        case AV_CODEC_ID_AV1:
            return fourCharCode("av01");
        case AV_CODEC_ID_VP8:
            return fourCharCode("vp08");
        case AV_CODEC_ID_VP9:
            return fourCharCode("vp09");
        case AV_CODEC_ID_MPEG4:
            return fourCharCode("mp4v");
        case AV_CODEC_ID_MJPEG:
            return fourCharCode("jpeg");
        case AV_CODEC_ID_PRORES:
            return fourCharCode("apcn");
        case AV_CODEC_ID_MPEG1VIDEO:
        case AV_CODEC_ID_MPEG2VIDEO:
            return fourCharCode("mp2v");
        case AV_CODEC_ID_AAC:
            return fourCharCode("aac ");
        case AV_CODEC_ID_MP3:
            return fourCharCode(".mp3");
        case AV_CODEC_ID_MP2:
            return fourCharCode(".mp2");
        case AV_CODEC_ID_AC3:
            return fourCharCode("ac-3");
        case AV_CODEC_ID_EAC3:
            return fourCharCode("ec-3");
        case AV_CODEC_ID_ALAC:
            return fourCharCode("alac");
        case AV_CODEC_ID_FLAC:
            return fourCharCode("flac");
        case AV_CODEC_ID_OPUS:
            return fourCharCode("opus");
        case AV_CODEC_ID_VORBIS:
            return fourCharCode("vorb");
        default:
            break;
    }
    if (codec->codec_type == AVMEDIA_TYPE_AUDIO) {
        const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec->codec_id);
        if (descriptor && std::strncmp(descriptor->name, "pcm_", 4) == 0) return fourCharCode("lpcm");
    }
    return 0;
}

// A stream's start and length on the file's timeline, which begins at `origin` (see
// detail::fileOrigin); what lies before that is cut away. A stream that does not know its start
// starts at 0.
MediaTimeRange streamRange(const AVStream* stream, const MediaTime& origin) {
    const auto stored = detail::streamTime(stream->start_time, stream->time_base);
    const auto duration = detail::streamTime(stream->duration, stream->time_base);
    const MediaTime start = stored ? *stored - origin : MediaTime::zero();
    if (!start.isNumeric() || !duration) return MediaTimeRange{MediaTime::invalid(), MediaTime::invalid()};
    if (start < MediaTime::zero())
        return MediaTimeRange{MediaTime::zero(), foundation::maxTime(MediaTime::zero(), *duration + start)};
    return MediaTimeRange{start, *duration};
}

// The file's length on its timeline as its container states it: from `origin` (see
// detail::fileOrigin) to where the latest stream ends. Nothing when it states none.
std::optional<MediaTime> statedLength(const AVFormatContext* format, const MediaTime& origin) {
    if (format->duration == AV_NOPTS_VALUE || format->duration < 0) return std::nullopt;
    const MediaTime length = MediaTime::make(format->duration, AV_TIME_BASE);
    // libavformat counts it from the earliest stream's start, rounded to the microsecond.
    if (format->start_time == AV_NOPTS_VALUE) return length;
    const MediaTime start = MediaTime::make(format->start_time, AV_TIME_BASE);
    if (origin.convertScale(AV_TIME_BASE) == start) return length;
    return foundation::maxTime(MediaTime::zero(), length + start - origin);
}

// The duration of a file whose container only lets libavformat guess it from the bit rate (an MP3
// without a frame count, for instance): the end of the last packet, found by reading them all, as
// a player that wants precise timing does. Nothing when no packet has a time.
std::optional<MediaTime> measuredDuration(AVFormatContext* format) {
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    if (!packet) return std::nullopt;
    int64_t end = AV_NOPTS_VALUE;  // microseconds
    while (av_read_frame(format, packet.get()) >= 0) {
        ffmpeg::PacketUnref unref(packet.get());
        const AVStream* stream = format->streams[packet->stream_index];
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (pts == AV_NOPTS_VALUE) continue;
        const int64_t last = av_rescale_q(pts + packet->duration, stream->time_base, AV_TIME_BASE_Q);
        end = end == AV_NOPTS_VALUE ? last : std::max(end, last);
    }
    if (end == AV_NOPTS_VALUE) return std::nullopt;
    const MediaTime start = detail::fileOrigin(format).convertScale(AV_TIME_BASE, foundation::Rounding::down);
    if (!start.isNumeric()) return std::nullopt;
    return MediaTime::make(std::max<int64_t>(0, end - start.value), AV_TIME_BASE);
}

// Where the packets of a file end on its timeline (see detail::fileOrigin): the latest of its
// streams, each as heldEnd takes it from where its packets state and hold it (see HeldTimeline) and
// the length the container states. Nothing when no packet has a time.
std::optional<double> heldPacketSeconds(AVFormatContext* format) {
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    if (!packet) return std::nullopt;
    const MediaTime start = detail::fileOrigin(format);
    const double origin = start.seconds();
    std::vector<detail::HeldTimeline> streams(format->nb_streams);
    while (av_read_frame(format, packet.get()) >= 0) {
        ffmpeg::PacketUnref unref(packet.get());
        if (packet->stream_index < 0 || size_t(packet->stream_index) >= streams.size()) continue;
        const AVRational base = format->streams[packet->stream_index]->time_base;
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (pts == AV_NOPTS_VALUE || base.num <= 0 || base.den <= 0) continue;
        streams[size_t(packet->stream_index)].add(double(pts) * av_q2d(base) - origin,
                                                  double(packet->duration) * av_q2d(base));
    }
    // A length estimated from the packets or the bit rate is no statement of the container's.
    const auto stated = statedLength(format, start);
    const double covered =
        format->duration_estimation_method == AVFMT_DURATION_FROM_STREAM && stated ? stated->seconds() : 0;
    std::optional<double> held;
    for (const detail::HeldTimeline& stream : streams)
        if (!stream.isEmpty())
            held = std::max(held.value_or(0.0), heldEnd(stream.heldEnd(), stream.statedEnd(), covered));
    return held;
}

// The file opened by libavformat with its streams probed (see ffmpeg::openInput for the edit list).
Result<ffmpeg::InputFormatContextPtr> openFormat(const std::filesystem::path& path,
                                                 bool ignoreEditList = false) {
    ffmpeg::InputFormatContextPtr format;
    if (const int opened = ffmpeg::openInput(format, path.c_str(), ignoreEditList); opened < 0) {
        return Error{"The media file " + quotedFileName(path) +
                     " could not be read: " + ffmpeg::readErrorText(opened) + "."};
    }
    if (const int status = avformat_find_stream_info(format.get(), nullptr); status < 0) {
        return Error{"The media file " + quotedFileName(path) +
                     " could not be read: " + ffmpeg::readErrorText(status) + "."};
    }
    return format;
}

Result<MediaInfo> probeWithFormat(const std::filesystem::path& path) {
    auto opened = openFormat(path);
    if (!opened) return opened.error();
    ffmpeg::InputFormatContextPtr format = std::move(*opened);
    MediaInfo info;
    const MediaTime origin = detail::fileOrigin(format.get());
    if (const auto length = statedLength(format.get(), origin)) info.duration = *length;
    if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
        if (const auto measured = measuredDuration(format.get())) info.duration = *measured;
    }
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const AVCodecParameters* codec = stream->codecpar;
        // Cover art is stored as a video stream of one picture; it is no video track.
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        const bool canDecode = avcodec_find_decoder(codec->codec_id) != nullptr;
        const uint32_t subtype = codecSubtype(codec);
        const int32_t timeScale = stream->time_base.num == 1 ? stream->time_base.den : 0;
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            VideoTrackInfo video;
            if (subtype != 0) video.codec = subtype;
            double aspect = 1;
            if (codec->sample_aspect_ratio.num > 0 && codec->sample_aspect_ratio.den > 0)
                aspect = av_q2d(codec->sample_aspect_ratio);
            video.naturalSize = Size{codec->width * aspect, double(codec->height)};
            video.preferredTransform = detail::displayTransform(stream);
            video.naturalTimeScale = timeScale;
            const AVRational rate =
                stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) {
                video.minFrameDuration = MediaTime::make(rate.den, rate.num);
                video.nominalFrameRate = float(av_q2d(rate));
            }
            video.timeRange = streamRange(stream, origin);
            info.isPlayable = info.isPlayable || canDecode;
            info.videoTracks.push_back(std::move(video));
        } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO) {
            AudioTrackInfo audio;
            if (subtype != 0) audio.codec = subtype;
            audio.channels = uint32_t(std::max(0, ffmpeg::channelCount(codec)));
            audio.sampleRate = std::max(0, codec->sample_rate);
            audio.naturalTimeScale = timeScale;
            audio.timeRange = streamRange(stream, origin);
            info.isPlayable = info.isPlayable || canDecode;
            info.audioTracks.push_back(std::move(audio));
        }
    }
    return info;
}

}  // namespace

bool isIsoBmffFile(const std::filesystem::path& path) {
    if (foundation::beginsWithMovieBox(path)) return true;
    // Another file is libavformat's where it knows the file by its bytes as a container. A movie
    // that begins with a box of another kind is known to it as one; a picture is no movie, and a
    // file it does not know (text, zeros) is none either: both are left to the movie reader, which
    // refuses them as no movie in the words every reader gives.
    const AVInputFormat* format = ffmpeg::contentFormat(path.c_str());
    if (!format || detail::demuxerIs(format, "mov")) return true;
    const std::string_view name = format->name ? format->name : "";
    return name == "image2" || name.ends_with("_pipe");
}

Result<MediaInfo> probeMedia(const std::filesystem::path& path) {
    if (auto readable = detail::checkMediaFileReadable(path); !readable) return readable.error();
    if (!isIsoBmffFile(path)) return probeWithFormat(path);
    auto reader = MovieReader::open(path);
    if (!reader) return reader.error();
    return probeMovie(*reader, path);
}

Result<MediaInfo> probeMedia(const MovieReader& movie, const std::filesystem::path& path) {
    return probeMovie(movie, path);
}

std::optional<double> heldMediaSeconds(const std::filesystem::path& path) {
    if (!detail::checkMediaFileReadable(path)) return std::nullopt;
    if (isIsoBmffFile(path)) {
        if (auto reader = MovieReader::open(path)) return heldMediaSeconds(*reader, path);
    }
    auto format = openFormat(path, true);
    if (!format) return std::nullopt;
    return heldPacketSeconds(format->get());
}

std::optional<double> heldMediaSeconds(const MovieReader& movie, const std::filesystem::path& path) {
    std::optional<double> held;
    for (const Track& track : movie.tracks()) {
        if (const auto ends = trackEnds(track))
            held =
                std::max(held.value_or(0.0), heldEnd(ends->held, ends->stated, coveredSeconds(movie, track)));
    }
    if (held) return held;
    // A movie our reader cannot place any sample of is left to libavformat, as for the probe.
    auto format = openFormat(path, true);
    if (!format) return std::nullopt;
    return heldPacketSeconds(format->get());
}

}  // namespace kiv::media
