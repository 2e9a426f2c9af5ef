#include "kiv/media/frame_grabber.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ffmpeg.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/edit_time.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/sync_samples.hpp"
#include "kiv/media/untagged_color.hpp"
#include "media_file.hpp"

namespace kiv::media {

using foundation::AffineTransform;
using foundation::Error;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using foundation::Result;
using foundation::Status;

namespace {

// The part of a transform that moves pixels around: a quarter-turn count folded into whether the
// axes swap and whether each displayed axis runs backwards.
struct Orientation {
    bool swapsAxes = false;
    bool flipX = false;  // displayed x runs against the stored axis it comes from
    bool flipY = false;
};

Orientation orientationOf(const AffineTransform& t) {
    Orientation o;
    // x' = a*x + c*y, y' = b*x + d*y: the larger of |a| and |b| says where stored x goes.
    if (std::abs(t.b) > std::abs(t.a)) {
        o.swapsAxes = true;
        o.flipX = t.c < 0;  // displayed x comes from stored y
        o.flipY = t.b < 0;  // displayed y comes from stored x
    } else {
        o.flipX = t.a < 0;
        o.flipY = t.d < 0;
    }
    return o;
}

RgbImage orient(const RgbImage& stored, const Orientation& o) {
    if (!o.swapsAxes && !o.flipX && !o.flipY) return stored;
    RgbImage shown;
    shown.width = o.swapsAxes ? stored.height : stored.width;
    shown.height = o.swapsAxes ? stored.width : stored.height;
    shown.pixels.resize(shown.bytesPerRow() * size_t(shown.height));
    for (int32_t y = 0; y < shown.height; ++y) {
        const int32_t along = o.flipY ? shown.height - 1 - y : y;
        for (int32_t x = 0; x < shown.width; ++x) {
            const int32_t across = o.flipX ? shown.width - 1 - x : x;
            const int32_t sx = o.swapsAxes ? along : across;
            const int32_t sy = o.swapsAxes ? across : along;
            const uint8_t* from = stored.pixels.data() + size_t(sy) * stored.bytesPerRow() + size_t(sx) * 3;
            uint8_t* to = shown.pixels.data() + size_t(y) * shown.bytesPerRow() + size_t(x) * 3;
            std::copy(from, from + 3, to);
        }
    }
    return shown;
}

int32_t roundedSide(double value) {
    const double rounded = std::round(value);
    if (!(rounded >= 1)) return 1;  // also NaN
    return int32_t(std::min(rounded, 32768.0));
}

std::optional<MediaTime> frameTime(const AVFrame* frame, AVRational base) {
    return detail::streamTime(
        frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts, base);
}

std::string secondsText(const MediaTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", t.seconds());
    return text;
}

// The first video track of a movie as our own reader reads it; nothing when it has none or the track
// no samples, whose reading then fails as libavformat finds it.
std::optional<Track> movieTrack(const MovieReader& movie) {
    const auto tracks = movie.tracks(MediaType::video);
    if (tracks.empty() || tracks.front().sampleCount() <= 0 || tracks.front().formatDescriptions().empty())
        return std::nullopt;
    return tracks.front();
}

// The decoder's parameters as a movie's video description gives them, for the codings whose samples
// a decoder takes as stored, with the description's configuration record ('avcC', 'hvcC', 'av1C')
// as its extra data, as libavformat passes it on. Nothing for another coding, which is left to
// libavformat's reading of the file.
ffmpeg::CodecParametersPtr describedParameters(const FormatDescription& format) {
    const AVCodecTag* const tables[] = {avformat_get_mov_video_tags(), nullptr};
    const AVCodecID id = av_codec_get_id(tables, foundation::littleEndianCodecTag(format.codec));
    bool takesConfiguration = false;
    switch (id) {
        case AV_CODEC_ID_H264:
        case AV_CODEC_ID_HEVC:
        case AV_CODEC_ID_AV1:
            takesConfiguration = true;
            break;
        case AV_CODEC_ID_PRORES:
        case AV_CODEC_ID_VP8:
        case AV_CODEC_ID_VP9:
        case AV_CODEC_ID_MJPEG:
            break;
        default:
            return nullptr;
    }
    ffmpeg::CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters) return nullptr;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = id;
    parameters->codec_tag = foundation::littleEndianCodecTag(format.codec);
    parameters->width = format.width;
    parameters->height = format.height;
    parameters->bits_per_coded_sample = format.extensions.depth;
    const auto& configuration = format.configuration;
    if (takesConfiguration && !configuration.empty()) {
        parameters->extradata =
            static_cast<uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata) return nullptr;
        std::copy(configuration.begin(), configuration.end(), parameters->extradata);
        parameters->extradata_size = int(configuration.size());
    }
    const FormatExtensions& tags = format.extensions;
    if (tags.pixelAspectHorizontal && tags.pixelAspectVertical && *tags.pixelAspectHorizontal > 0 &&
        *tags.pixelAspectVertical > 0)
        av_reduce(&parameters->sample_aspect_ratio.num, &parameters->sample_aspect_ratio.den,
                  *tags.pixelAspectHorizontal, *tags.pixelAspectVertical, INT_MAX);
    if (tags.colorPrimaries && int(*tags.colorPrimaries) < AVCOL_PRI_NB)
        parameters->color_primaries = AVColorPrimaries(int(*tags.colorPrimaries));
    if (tags.transferFunction && int(*tags.transferFunction) < AVCOL_TRC_NB)
        parameters->color_trc = AVColorTransferCharacteristic(int(*tags.transferFunction));
    if (tags.yCbCrMatrix && int(*tags.yCbCrMatrix) < AVCOL_SPC_NB)
        parameters->color_space = AVColorSpace(int(*tags.yCbCrMatrix));
    if (tags.fullRange) parameters->color_range = *tags.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return parameters;
}

// A moment of the track's timeline and where its edit list takes it on the media's: the picture
// shown at `media`, or (with a tolerance) any one from `earliest` to `latest`.
struct EditedTime {
    MediaTime media;
    MediaTime earliest;
    MediaTime latest;
    const TimeMapping* edit = nullptr;  // nothing: the media is shown as it lies
};

// What to look for at `time`, within the tolerances, through `edits` (as pictureEdits gives them).
// A moment before the first edit gets the first picture that edit shows, one in an empty stretch
// after an edit or past the last the last picture it shows; a tolerance never reaches past the
// media the edit shows. Nothing when no edit shows a picture.
std::optional<EditedTime> editedTime(const std::optional<std::vector<TimeMapping>>& edits,
                                     const MediaTime& time, const FrameGrabberOptions& options) {
    if (!edits)
        return EditedTime{time, time - options.toleranceBefore, time + options.toleranceAfter, nullptr};
    if (edits->empty()) return std::nullopt;
    const EditPlace place = placeAmongEdits(
        *edits, time, [](const TimeMapping& edit) { return edit.target.start; },
        [](const TimeMapping& edit) { return edit.target.end(); });
    const TimeMapping& edit = (*edits)[place.index];
    const MediaTimeRange& source = edit.source;
    const MediaTimeRange& target = edit.target;
    // A dwell (media rate 0) shows the picture at its media start for its whole length.
    if (!source.duration.isNumeric() || source.duration.value == 0)
        return EditedTime{source.start, source.start, source.start, &edit};
    // The end of an edit belongs to what follows it: the last moment it shows is one media unit before.
    const MediaTime last = source.end() - MediaTime::make(1, source.end().timescale);
    const MediaTime media = place.side == EditSide::before  ? source.start
                            : place.side == EditSide::after ? last
                                                            : mapEditTime(time, target, source);
    // The tolerance counts from the time asked for, as far as the edit shows media; the picture
    // shown at the target is always within it.
    const MediaTime earliest =
        std::max(mapEditTime(time - options.toleranceBefore, target, source), source.start);
    const MediaTime latest = std::min(mapEditTime(time + options.toleranceAfter, target, source), last);
    return EditedTime{media, std::min(earliest, media), std::max(latest, media), &edit};
}

Error noVideoTrack(const std::filesystem::path& path) {
    return Error{"The media file " + detail::quotedFileName(path) + " has no video track."};
}

}  // namespace

struct FrameGrabber::State {
    std::filesystem::path path;
    FrameGrabberOptions options;
    ffmpeg::InputFormatContextPtr format;
    ffmpeg::CodecContextPtr decoder;
    ffmpeg::ScalerPtr scaler;
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    ffmpeg::FramePtr candidate = ffmpeg::makeFrame();
    int streamIndex = -1;
    // How long a picture lasts on the stream's clock, as its rate says (see search).
    std::optional<MediaTime> pictureDuration;
    AVRational timeBase{0, 1};
    AffineTransform transform;
    // Where the file's timeline starts on the stream's clock (see detail::fileOrigin; containers
    // such as MPEG-TS start late); zero for movies, whose edit lists place the first frame.
    MediaTime origin = MediaTime::zero();
    // The video track of a movie our own reader reads, whose samples are decoded as that reader reads
    // them, with their times, in place of libavformat's packets: every reader of the movie then takes
    // the same picture at a time, also where its timing is damaged and libavformat reads it otherwise
    // (it takes a sample duration of 2^32 - 1 for -1). Nothing where libavformat reads the file.
    std::optional<Track> track;
    // The sample description the decoder has last been given (see send).
    std::shared_ptr<const FormatDescription> decoderFormat;
    // The edits of a movie through which it shows pictures, applied here rather than by the demuxer
    // where our own reader reads the movie (see pictureEdits); nothing where the file's timeline is
    // the stream's, as libavformat gives it.
    std::optional<std::vector<TimeMapping>> edits;
    // The pictures the search under way may take, on the stream's clock (see EditedTime).
    struct {
        MediaTime earliest;
        MediaTime latest;
    } window;
    FrameGrabberWork work;

    // A decoder that cannot be set up for want of memory or of its worker threads says so.
    Error setupFailure(int code) const {
        if (ffmpeg::isOutOfMemory(code)) return Error{std::string(foundation::kRequestOutOfMemory)};
        return failure("could not be set up for decoding", code);
    }

    Error failure(const std::string& what, int code) const {
        return Error{"The video of " + detail::quotedFileName(path) + " " + what + ": " +
                     ffmpeg::readErrorText(code) + "."};
    }

    struct Search {
        bool haveFrame = false;  // the choice is in `candidate`
        std::optional<MediaTime> time;
        bool overshot = false;  // decoding began after the target
        // The stored time of the key frame the decoding began at, on the stream's clock; nothing
        // when reading began at the start of the file or the key frame has no time.
        std::optional<int64_t> keyFrame;
        bool fromStart = false;  // reading began at the start of the file
    };

    // Hands each frame the decoder gives out now to `consider` until it takes one (true) or there is
    // none left (false).
    template <class Consider>
    Result<bool> receiveFrames(Consider& consider) {
        while (true) {
            const int got = avcodec_receive_frame(decoder.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return false;
            if (got < 0) return failure("could not be decoded", got);
            ffmpeg::FrameUnref unref(frame.get());
            if (consider(frame.get())) return true;
        }
    }

    // Tells the decoder that nothing more comes, and hands it what it still holds (see receiveFrames).
    template <class Consider>
    Result<bool> finishFrames(Consider& consider) {
        if (const int sent = avcodec_send_packet(decoder.get(), nullptr); sent < 0 && sent != AVERROR_EOF)
            return failure("could not be decoded", sent);
        return receiveFrames(consider);
    }

    // Places the demuxer on the last key frame stored at or before `at` (on the stream's clock), or
    // at the start of the file; false when it is at the start.
    Result<bool> seek(std::optional<int64_t> at) {
        ++work.seeks;
        if (at && avformat_seek_file(format.get(), streamIndex, INT64_MIN, *at, *at, 0) >= 0) return true;
        // A file with an index (Matroska's cues, AVI's) goes back to its start through it: from byte 0
        // their readers find no packet, or none before their second cluster, and so no picture before
        // a time the sound reaches first. Without one, byte 0 is the start, where a seek by time
        // (MPEG-TS) may land past the first pictures.
        // The readers of MPEG-TS and MPEG-PS index every packet a seek by time passes on its way, key
        // picture or not: that is no index to go back through.
        const bool indexed = !detail::demuxerIs(format.get(), "mpegts") &&
                             !detail::demuxerIs(format.get(), "mpeg") &&
                             avformat_index_get_entries_count(format->streams[streamIndex]) > 0;
        if (!indexed && !(format->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
            av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE) >= 0)
            return false;
        const int64_t start = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
        if (const int status = avformat_seek_file(format.get(), -1, INT64_MIN, start, INT64_MAX, 0);
            status < 0)
            return failure("could not be positioned", status);
        return false;
    }

    // The search that decodes from the key frame before the picture shown at `target`. A seek takes
    // the last key frame stored at or before the target's time, but pictures are stored before the
    // ones they are shown after: with reordered pictures that key frame may be shown after the target,
    // and the search then steps back to the key frame before it, and so on. Containers that seek only
    // roughly (MPEG-TS without an index) land on a packet stored before the time, whatever it is, and
    // decode from the key frame after it, if any: where that finds no earlier key frame than the step
    // before, the next goes a second further back than the key frame, then twice as far each time.
    // Where stepping back gets no further, reading from the start finds the frame.
    Result<Search> searchFromKeyFrame(const MediaTime& target) {
        constexpr int kMostStepsBack = 32;
        std::optional<int64_t> at =
            av_rescale_q_rnd(target.value, AVRational{1, target.timescale}, timeBase,
                             static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
        std::optional<int64_t> lastKeyFrame;
        int64_t further = 0;  // how far before the key frame found the next seek goes
        for (int step = 0; step <= kMostStepsBack && at; ++step) {
            auto found = search(target, at);
            if (!found) return found;
            if (found->haveFrame && !found->overshot) return found;
            if (found->fromStart || (found->keyFrame && *found->keyFrame == INT64_MIN)) break;
            // A search that found a frame but no key frame, or a key frame it did not overshoot, is done.
            if (found->haveFrame ? !found->keyFrame : found->keyFrame && !found->overshot) break;
            // Nothing found past where the seek landed counts as no step back.
            const int64_t keyFrame = found->keyFrame.value_or(*at + 1);
            if (lastKeyFrame && keyFrame >= *lastKeyFrame)
                further = further > 0 ? further * 2
                                      : std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 1}, timeBase));
            lastKeyFrame = keyFrame;
            // Each step must land before the one before it, or it could go on for ever.
            int64_t next = 0;
            if (further > INT64_MAX / 4 || __builtin_sub_overflow(keyFrame - 1, further, &next)) break;
            at = next;
        }
        return search(target, std::nullopt);
    }

    // Decodes forward from the key frame at or before `at` (see seek) until the frame for `target`
    // is known.
    Result<Search> search(const MediaTime& target, std::optional<int64_t> at) {
        auto sought = seek(at);
        if (!sought) return sought.error();
        const bool fromStart = !*sought;
        avcodec_flush_buffers(decoder.get());
        av_frame_unref(candidate.get());
        const MediaTime& earliest = window.earliest;
        const MediaTime& latest = window.latest;
        Search result;
        result.fromStart = fromStart;
        bool first = true;
        std::optional<MediaTime> previous;  // when the frame before was shown
        // Decides on one decoded frame; true when the search is over.
        auto consider = [&](AVFrame* decoded) {
            auto shown = frameTime(decoded, timeBase);
            // A frame that comes out without a time (AVI's last pictures where they are reordered:
            // no later packet's time is left to give them) is shown a picture's length after the one
            // before it.
            if (!shown && previous && pictureDuration) shown = *previous + *pictureDuration;
            previous = shown;
            if (first && shown && *shown > latest) result.overshot = true;
            first = false;
            if (shown && *shown >= earliest && *shown <= latest) {
                av_frame_unref(candidate.get());
                av_frame_move_ref(candidate.get(), decoded);
                result = Search{true, shown, false, result.keyFrame, fromStart};
                return true;
            }
            if (shown && *shown > target) {
                // The frame before this one is the one on screen at the target; without one, the
                // target lies before the first frame and this frame is the nearest.
                if (!result.haveFrame) {
                    av_frame_move_ref(candidate.get(), decoded);
                    result.haveFrame = true;
                    result.time = shown;
                }
                return true;
            }
            av_frame_unref(candidate.get());
            av_frame_move_ref(candidate.get(), decoded);
            result.haveFrame = true;
            result.time = shown;
            return false;
        };

        bool sawKeyFrame = false;
        while (true) {
            const int read = av_read_frame(format.get(), packet.get());
            if (read == AVERROR_EOF) break;
            if (read < 0) return failure("could not be read", read);
            ffmpeg::PacketUnref unref(packet.get());
            if (packet->stream_index != streamIndex) continue;
            if (!fromStart && !sawKeyFrame) {
                // A rough seek may land between key frames; what precedes the next key frame cannot
                // be decoded whole. From the start of the file every packet is fed.
                if (!(packet->flags & AV_PKT_FLAG_KEY)) continue;
                result.keyFrame = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                if (result.keyFrame == AV_NOPTS_VALUE) result.keyFrame.reset();
                // A key frame shown after the target gives nothing in time: no need to decode it.
                const auto shown = detail::streamTime(packet->pts, timeBase);
                if (shown && *shown > latest) {
                    result.overshot = true;
                    return result;
                }
            }
            sawKeyFrame = true;
            ++work.packetsDecoded;
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            // A damaged packet is skipped as players skip it; the frames around it still count.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                return failure("could not be decoded", sent);
            auto done = receiveFrames(consider);
            if (!done) return done.error();
            if (*done) return result;
        }
        // The end of the file: what the decoder still holds, then the last frame seen.
        auto done = finishFrames(consider);
        if (!done) return done.error();
        return result;
    }

    // Gives the decoder one sample of the track, its times on the stream's clock. A sample of
    // another description than the one before carries that description's configuration, as
    // libavformat passes it on. A sample without bytes carries nothing to decode and is left out.
    Status send(const CompressedSample& sample) {
        if (sample.data.empty()) return {};
        if (av_new_packet(packet.get(), int(sample.data.size())) < 0)
            return Error{"Memory for decoding video ran out."};
        ffmpeg::PacketUnref unref(packet.get());
        std::memcpy(packet->data, sample.data.data(), sample.data.size());
        auto ticks = [&](const MediaTime& time) {
            const MediaTime converted = time.convertScale(timeBase.den);
            return converted.isNumeric() ? converted.value : int64_t(AV_NOPTS_VALUE);
        };
        packet->pts = ticks(sample.presentationTime);
        packet->dts = ticks(sample.decodeTime);
        packet->duration = std::max<int64_t>(0, ticks(sample.duration));
        if (sample.isFullSync) packet->flags |= AV_PKT_FLAG_KEY;
        if (sample.format && sample.format != decoderFormat) {
            decoderFormat = sample.format;
            const std::vector<uint8_t>& configuration = sample.format->configuration;
            if (!configuration.empty()) {
                uint8_t* side =
                    av_packet_new_side_data(packet.get(), AV_PKT_DATA_NEW_EXTRADATA, configuration.size());
                if (!side) return Error{"Memory for decoding video ran out."};
                std::copy(configuration.begin(), configuration.end(), side);
            }
        }
        ++work.packetsDecoded;
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        // A damaged sample is skipped as players skip it; the pictures around it still count.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
            return failure("could not be decoded", sent);
        return {};
    }

    // The search in a movie our own reader reads: the picture shown at `media` (the last one shown at
    // or before it, or else the first), decoded from the samples a decoder must start at for it (see
    // refreshPoint), which every reader of pictures starts at; the first picture that comes out
    // within the window is taken in its place. Where the decoder gives out neither (a damaged or
    // missing sample), the picture shown before the window is taken, or else the first after it. A sync
    // sample of an open group does not serve the leading pictures that come out of it first, and
    // none of them is taken.
    Result<Search> searchSamples(const MediaTime& media) {
        ++work.seeks;
        Search result;
        const auto wanted = track->makeCursor(media);
        if (!wanted) return result;
        const auto refresh = refreshPoint(*wanted);
        // Where no sample serves it, decoding from the first gives what can be given.
        SampleCursor at = refresh ? *refresh : *track->makeCursorAtFirstSampleInDecodeOrder();
        std::optional<MediaTime> leadingBefore;
        if (syncKind(at) == SyncKind::partial) leadingBefore = at.presentationTimeStamp();
        avcodec_flush_buffers(decoder.get());
        av_frame_unref(candidate.get());
        const MediaTime earliest = std::min(window.earliest, wanted->presentationTimeStamp());
        const MediaTime& latest = window.latest;
        bool candidateIsLater = false;
        // Decides on one decoded frame; true when it is taken.
        auto consider = [&](AVFrame* decoded) {
            const auto shown = detail::streamTime(decoded->pts, timeBase);
            if (!shown || (leadingBefore && *shown < *leadingBefore)) return false;
            const bool inside = *shown >= earliest && *shown <= latest;
            const bool before = *shown < earliest;
            const bool better = inside || !result.haveFrame ||
                                (before ? candidateIsLater || *shown >= *result.time
                                        : candidateIsLater && *shown < *result.time);
            if (better) {
                av_frame_unref(candidate.get());
                av_frame_move_ref(candidate.get(), decoded);
                result.haveFrame = true;
                result.time = shown;
                candidateIsLater = !inside && !before;
            }
            return inside;
        };
        // Samples fed after the wanted one: a decoder holds back no more pictures than it reorders.
        int64_t pastWanted = -1;
        // A sample the file does not hold (it was cut short) ends the samples there, as the end of
        // the track would; its failure is the answer only where nothing was decoded before it.
        std::optional<Error> unreadable;
        while (true) {
            auto sample = at.readSample();
            if (!sample) {
                unreadable = sample.error();
                break;
            }
            // A picture shown before the window that no other picture refers to is not wanted, and
            // it is not decoded, as the frames library leaves it out.
            const bool unwanted = sample->presentationTime < earliest && sample->format &&
                                  isNonReferencePicture(*sample->format, sample->data);
            if (!unwanted) {
                if (auto sent = send(*sample); !sent) return sent.error();
            }
            auto done = receiveFrames(consider);
            if (!done) return done.error();
            if (*done) return result;
            if (pastWanted >= 0 || at == *wanted) ++pastWanted;
            if (pastWanted > kLeadingPictureSearch || at.stepInDecodeOrder(1) != 1) break;
        }
        auto done = finishFrames(consider);
        if (!done) return done.error();
        if (!result.haveFrame && unreadable) return *unreadable;
        return result;
    }

    Result<RgbImage> convert(const AVFrame* source) {
        const Orientation orientation =
            options.appliesPreferredTransform ? orientationOf(transform) : Orientation{};
        double aspect = 1;
        if (source->sample_aspect_ratio.num > 0 && source->sample_aspect_ratio.den > 0)
            aspect = av_q2d(source->sample_aspect_ratio);
        const double storedWidth = source->width * aspect;
        const double storedHeight = source->height;
        const double shownWidth = orientation.swapsAxes ? storedHeight : storedWidth;
        const double shownHeight = orientation.swapsAxes ? storedWidth : storedHeight;
        double scale = 1;
        if (options.maximumWidth > 0) scale = std::min(scale, double(options.maximumWidth) / shownWidth);
        if (options.maximumHeight > 0) scale = std::min(scale, double(options.maximumHeight) / shownHeight);
        const int32_t outWidth = roundedSide(shownWidth * scale);
        const int32_t outHeight = roundedSide(shownHeight * scale);

        RgbImage stored;
        stored.width = orientation.swapsAxes ? outHeight : outWidth;
        stored.height = orientation.swapsAxes ? outWidth : outHeight;
        stored.pixels.resize(stored.bytesPerRow() * size_t(stored.height));

        const auto sourceFormat = static_cast<AVPixelFormat>(source->format);
        scaler.reset(sws_getCachedContext(scaler.release(), source->width, source->height, sourceFormat,
                                          stored.width, stored.height, AV_PIX_FMT_RGB24,
                                          SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                          nullptr, nullptr));
        if (!scaler)
            return Error{"The video of " + detail::quotedFileName(path) +
                         " has a picture format that cannot be converted."};
        int colorspace = source->colorspace;
        if (colorspace == AVCOL_SPC_UNSPECIFIED || colorspace == AVCOL_SPC_RGB)
            colorspace = int(untaggedMatrix(source->height));
        const int fullRange = source->color_range == AVCOL_RANGE_JPEG ||
                              sourceFormat == AV_PIX_FMT_YUVJ420P || sourceFormat == AV_PIX_FMT_YUVJ422P ||
                              sourceFormat == AV_PIX_FMT_YUVJ444P;
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(colorspace), fullRange,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        uint8_t* planes[4] = {stored.pixels.data(), nullptr, nullptr, nullptr};
        int strides[4] = {int(stored.bytesPerRow()), 0, 0, 0};
        const int rows =
            sws_scale(scaler.get(), source->data, source->linesize, 0, source->height, planes, strides);
        if (rows <= 0) return Error{"The video of " + detail::quotedFileName(path) + " could not be scaled."};
        return orient(stored, orientation);
    }
};

FrameGrabber::FrameGrabber(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameGrabber::FrameGrabber(FrameGrabber&&) noexcept = default;
FrameGrabber& FrameGrabber::operator=(FrameGrabber&&) noexcept = default;
FrameGrabber::~FrameGrabber() = default;

const AffineTransform& FrameGrabber::preferredTransform() const {
    return state_->transform;
}

const FrameGrabberWork& FrameGrabber::work() const {
    return state_->work;
}

Result<FrameGrabber> FrameGrabber::open(const std::filesystem::path& path,
                                        const FrameGrabberOptions& options) {
    if (auto readable = detail::checkMediaFileReadable(path); !readable) return readable.error();
    auto state = std::make_unique<State>();
    state->path = path;
    state->options = options;
    if (!state->packet || !state->frame || !state->candidate)
        return Error{"Memory for decoding video ran out."};

    // A movie's edit list is applied here, as our own reader reads it, rather than as libavformat
    // expands it into its index (which costs time and memory with the edit count). Where our reader
    // reads the movie's pictures, libavformat does not read the movie at all, so damage in a track
    // other than the pictures' (a sound track's configuration or tables) takes nothing away from
    // them; where our reader reads the movie but not its pictures' coding, libavformat reads them.
    const bool isMovie = isIsoBmffFile(path);
    std::optional<MovieReader> movie;
    if (isMovie) {
        // A movie without pictures is told so from its header, before any fragment is read.
        if (movieHoldsTrack(path, MediaType::video) == false) return noVideoTrack(path);
        // A movie our reader refuses (damaged tables, no movie header, a file that is no movie) is
        // refused as every reader refuses it, in its words.
        auto opened = MovieReader::open(path);
        if (!opened) return opened.error();
        movie.emplace(std::move(*opened));
    }
    std::optional<Track> track = movie ? movieTrack(*movie) : std::nullopt;
    ffmpeg::CodecParametersPtr described =
        track ? describedParameters(*track->formatDescriptions().front()) : nullptr;
    const AVCodecParameters* parameters = described.get();
    if (described) {
        state->track = std::move(track);
        state->edits = pictureEdits(*state->track);
        state->timeBase = AVRational{1, state->track->naturalTimeScale()};
        state->decoderFormat = state->track->formatDescriptions().front();
        state->transform = state->track->preferredTransform();
    } else {
        if (const int opened = ffmpeg::openInput(state->format, path.c_str(), movie.has_value()); opened < 0)
            return state->failure("could not be read", opened);
        if (const int status = avformat_find_stream_info(state->format.get(), nullptr); status < 0)
            return state->failure("could not be read", status);

        int index = -1;
        for (unsigned i = 0; i < state->format->nb_streams; ++i) {
            const AVStream* stream = state->format->streams[i];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                index = int(i);
                break;
            }
        }
        if (index < 0) return noVideoTrack(path);
        AVStream* stream = state->format->streams[index];
        state->streamIndex = index;
        if (const AVRational rate = av_guess_frame_rate(state->format.get(), stream, nullptr);
            rate.num > 0 && rate.den > 0)
            state->pictureDuration = MediaTime::make(rate.den, rate.num);
        state->timeBase = stream->time_base;
        state->transform = detail::displayTransform(stream);
        for (unsigned i = 0; i < state->format->nb_streams; ++i) {
            if (int(i) != index) state->format->streams[i]->discard = AVDISCARD_ALL;
        }
        // A movie our reader reads whose coding only libavformat sets up: its samples are still
        // decoded as our reader times them.
        if (track && int64_t(track->trackID()) == int64_t(stream->id)) {
            state->track = std::move(track);
            state->edits = pictureEdits(*state->track);
            state->timeBase = AVRational{1, state->track->naturalTimeScale()};
            state->decoderFormat = state->track->formatDescriptions().front();
        } else if (!movie) {
            state->origin = detail::fileOrigin(state->format.get());
        }
        parameters = stream->codecpar;
    }

    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        return Error{"The video of " + detail::quotedFileName(path) + " uses the codec \"" +
                     avcodec_get_name(parameters->codec_id) + "\", which cannot be decoded."};
    }
    state->decoder.reset(avcodec_alloc_context3(codec));
    if (!state->decoder) return Error{"Memory for decoding video ran out."};
    if (const int status = avcodec_parameters_to_context(state->decoder.get(), parameters); status < 0)
        return state->setupFailure(status);
    state->decoder->pkt_timebase = state->timeBase;
    // Our reader's samples are decoded from a point that serves the picture (see refreshPoint), and
    // the leading pictures of an open group are left out by their times: every picture the decoder
    // gives out from there is one it decodes right. H.264's decoder otherwise holds back, as not yet
    // recovered, a picture decoded after an open group's key picture while that key picture awaits
    // output, and drops it when the samples end there: the last pictures of a cut after its last
    // key picture would never come out.
    if (state->track) state->decoder->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    state->decoder->thread_count = std::max(0, options.decoderThreads);  // 0: as many as the machine has
    if (const int status = ffmpeg::openCodec(state->decoder.get(), codec, nullptr, ffmpeg::kDecodeWorkerName);
        status < 0)
        return state->setupFailure(status);
    return FrameGrabber(std::move(state));
}

Result<GrabbedFrame> FrameGrabber::frameAt(const MediaTime& time) {
    State& s = *state_;
    if (!time.isNumeric()) return Error{"A picture can only be taken at a numeric time."};
    const auto edited = editedTime(s.edits, time, s.options);
    if (!edited || !edited->media.isNumeric()) {
        return Error{"The video of " + detail::quotedFileName(s.path) + " has no picture at " +
                     secondsText(time) + " seconds."};
    }
    s.window = {edited->earliest + s.origin, edited->latest + s.origin};
    const MediaTime target = edited->media + s.origin;
    auto found = s.track ? s.searchSamples(edited->media) : s.searchFromKeyFrame(target);
    if (!found) return found.error();
    if (!found->haveFrame) {
        return Error{"The video of " + detail::quotedFileName(s.path) + " has no picture at " +
                     secondsText(time) + " seconds."};
    }
    auto image = s.convert(s.candidate.get());
    av_frame_unref(s.candidate.get());
    if (!image) return image.error();
    GrabbedFrame grabbed;
    grabbed.image = std::move(*image);
    if (!found->time) {
        grabbed.time = MediaTime::invalid();
    } else {
        grabbed.time = edited->edit ? shownTime(*found->time, *edited->edit) : *found->time - s.origin;
    }
    return grabbed;
}

}  // namespace kiv::media
