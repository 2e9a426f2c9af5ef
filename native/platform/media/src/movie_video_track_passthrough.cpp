// The passed-through tracks of a movie writer: video or AAC samples already encoded, written as given.
#include <cmath>
#include <cstring>
#include <limits>

#include "kiv/foundation/fourcc.hpp"
#include "movie_writer_tracks.hpp"

extern "C" {
#include <libavutil/display.h>
}

namespace kiv::media::detail {

namespace {

using foundation::Error;
using foundation::fourCharCode;
using foundation::MediaTime;
using foundation::Result;

// A default-made value, with AV_CODEC_ID_NONE as its id, stands for a code this writer does not
// know; the video make() refuses it.
struct PassthroughCodec {
    AVCodecID id = AV_CODEC_ID_NONE;
    // When set, make() accepts the codec only if its quickTime argument is true.
    bool quickTimeOnly = false;
};

// Several sample entry codes share one codec id, so the id alone cannot tell avc1 from avc3 or one
// ProRes code from another. make() therefore also writes the code itself as the stream's tag.
PassthroughCodec codecOf(uint32_t code) {
    if (code == fourCharCode("avc1") || code == fourCharCode("avc3")) return {AV_CODEC_ID_H264, false};
    if (code == fourCharCode("hvc1") || code == fourCharCode("hev1")) return {AV_CODEC_ID_HEVC, false};
    static constexpr uint32_t kProRes[] = {fourCharCode("apco"), fourCharCode("apcs"), fourCharCode("apcn"),
                                           fourCharCode("apch"), fourCharCode("ap4h"), fourCharCode("ap4x")};
    for (const uint32_t prores : kProRes) {
        if (code == prores) return {AV_CODEC_ID_PRORES, true};
    }
    return {};
}

// The parts of a description a track is bound to: what a decoder set up for one needs.
bool sameDescription(const FormatDescription& a, const FormatDescription& b) {
    // Configuration bytes are compared exactly. Colour, pixel aspect and the other extensions are
    // not compared, so a sample that differs only in those is accepted and written under the
    // track's own description.
    return a.codec == b.codec && a.width == b.width && a.height == b.height &&
           a.configurationType == b.configurationType && a.configuration == b.configuration;
}

// Rounds to the nearest 1/65536: 1.0 gives 65536, 0.5 gives 32768 and -1.0 gives -65536. The
// result has to fit 32 bits, so the value must stay below 32768 in magnitude.
int32_t fixed1616(double value) {
    return int32_t(std::lround(value * 65536.0));
}

}  // namespace

// The settings are checked before the muxer is touched, so a refused setting adds no stream. The
// stream belongs to the muxer; the track keeps only its index, which append() uses to address its
// packets.
Result<std::unique_ptr<PassthroughTrack>> PassthroughTrack::make(PacketSink& sink, AVFormatContext* muxer,
                                                                 const PassthroughVideoSettings& settings,
                                                                 bool quickTime) {
    const FormatDescription& format = settings.format;
    const PassthroughCodec codec = codecOf(format.codec);
    if (format.mediaType != MediaType::video || codec.id == AV_CODEC_ID_NONE ||
        (codec.quickTimeOnly && !quickTime))
        return Error{"The movie cannot hold video samples of type " + describe(format) + "."};
    if (format.width <= 0 || format.height <= 0 || format.width > 16384 || format.height > 16384)
        return Error{"The movie cannot hold video samples of " + std::to_string(format.width) + "x" +
                     std::to_string(format.height) + "."};
    if (settings.timeScale <= 0) return Error{"A video track needs a time scale above zero."};
    // The limit of 16 MiB also keeps the size, with its padding, well inside the int that
    // extradata_size holds.
    if (format.configuration.size() > (size_t(1) << 24))
        return Error{"The video samples' configuration is too large."};

    std::unique_ptr<PassthroughTrack> track(new PassthroughTrack(sink));
    track->format_ = format;
    track->timeScale_ = settings.timeScale;
    track->packet_ = ffmpeg::makePacket();
    if (!track->packet_) return Error{std::string(kNoMemoryForVideoTrack)};

    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (!stream) return Error{"The movie could not take a video track."};
    track->streamIndex_ = stream->index;
    // The muxer may replace this time base when it writes its header, so append() names its own
    // 1/timeScale_ with each packet.
    stream->time_base = AVRational{1, settings.timeScale};
    AVCodecParameters* p = stream->codecpar;
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = codec.id;
    p->codec_tag = foundation::littleEndianCodecTag(format.codec);
    p->width = format.width;
    p->height = format.height;
    const ColorAttachments color = format.colorAttachments();
    // An attachment that is absent leaves its field at FFmpeg's unspecified default, so nothing is
    // claimed about colour that the description does not say.
    if (color.colorPrimaries)
        p->color_primaries = static_cast<AVColorPrimaries>(static_cast<uint16_t>(*color.colorPrimaries));
    if (color.transferFunction)
        p->color_trc =
            static_cast<AVColorTransferCharacteristic>(static_cast<uint16_t>(*color.transferFunction));
    if (color.yCbCrMatrix)
        p->color_space = static_cast<AVColorSpace>(static_cast<uint16_t>(*color.yCbCrMatrix));
    if (format.extensions.fullRange)
        p->color_range = *format.extensions.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // A ratio needs both numbers; with only one of them the field keeps its default, which means
    // unknown.
    if (format.extensions.pixelAspectHorizontal && format.extensions.pixelAspectVertical) {
        p->sample_aspect_ratio = AVRational{int(*format.extensions.pixelAspectHorizontal),
                                            int(*format.extensions.pixelAspectVertical)};
    }
    if (!format.configuration.empty()) {
        // The muxer's context frees extradata with FFmpeg's allocator, so it must come from
        // av_mallocz and not from new. The zeroed padding is there for FFmpeg's bitstream readers,
        // which may read past the end, and is not counted in extradata_size.
        p->extradata =
            static_cast<uint8_t*>(av_mallocz(format.configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!p->extradata) return Error{std::string(kNoMemoryForVideoTrack)};
        std::memcpy(p->extradata, format.configuration.data(), format.configuration.size());
        p->extradata_size = int(format.configuration.size());
    }

    // The matrix as the track header stores it: 16.16 for the linear part and the translation,
    // 2.30 for the projective column.
    const foundation::AffineTransform& t = settings.transform;
    if (!t.isIdentity()) {
        auto* matrix = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
        if (!matrix) return Error{std::string(kNoMemoryForVideoTrack)};
        // A quarter turn with a=0, b=1, c=-1, d=0, tx=1080, ty=0 is stored as 0, 65536, 0, -65536,
        // 0, 0, 70778880, 0, 1073741824; the last number is 1.0 in 2.30.
        const int32_t values[9] = {fixed1616(t.a),  fixed1616(t.b),  0,
                                   fixed1616(t.c),  fixed1616(t.d),  0,
                                   fixed1616(t.tx), fixed1616(t.ty), 1 << 30};
        std::memcpy(matrix, values, sizeof values);
    }
    return track;
}

Result<std::unique_ptr<PassthroughTrack>> PassthroughTrack::make(PacketSink& sink, AVFormatContext* muxer,
                                                                 const PassthroughAudioSettings& settings) {
    const FormatDescription& format = settings.format;
    const auto configuration = mp4aConfiguration(format);
    // Any other object type leaves the layout empty, so it meets the same refusal below as a
    // configuration that cannot be read.
    const auto layout = configuration && configuration->objectTypeIndication == 0x40
                            ? aacLayout(configuration->decoderSpecificInfo)
                            : std::nullopt;
    // The rate must be a whole number because it becomes an integer sample rate and perhaps the
    // time scale: 44100.5 would lose its half in the cast.
    if (format.mediaType != MediaType::audio || !layout ||
        layout->sampleRate != std::floor(layout->sampleRate) || layout->sampleRate > 384000)
        return Error{"The movie cannot hold sound samples of type " + describe(format) + "."};
    const auto rate = int32_t(layout->sampleRate);
    // Without a given time scale one tick is one sample frame, so at 48000 Hz a packet of 1024
    // frames lasts exactly 1024 ticks.
    const int32_t timeScale = settings.timeScale > 0 ? settings.timeScale : rate;
    if (configuration->decoderSpecificInfo.size() > 1024)
        return Error{"The sound samples' configuration is too large."};

    std::unique_ptr<PassthroughTrack> track(new PassthroughTrack(sink));
    track->format_ = format;
    // append() serves both kinds of track and reads this flag for its messages, its test limit and
    // the key-frame mark.
    track->video_ = false;
    track->timeScale_ = timeScale;
    track->packet_ = ffmpeg::makePacket();
    if (!track->packet_) return Error{"There is no memory for the sound track."};

    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (!stream) return Error{"The movie could not take a sound track."};
    track->streamIndex_ = stream->index;
    stream->time_base = AVRational{1, timeScale};
    AVCodecParameters* p = stream->codecpar;
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = AV_CODEC_ID_AAC;
    p->sample_rate = rate;
    p->frame_size = 1024;
    ffmpeg::setDefaultChannelLayout(p, int(layout->channels));
    const auto& info = configuration->decoderSpecificInfo;
    p->extradata = static_cast<uint8_t*>(av_mallocz(info.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p->extradata) return Error{"There is no memory for the sound track."};
    std::memcpy(p->extradata, info.data(), info.size());
    p->extradata_size = int(info.size());
    return track;
}

bool PassthroughTrack::isReadyForMoreMediaData() const {
    return sink_.isWriting() && !finished_ && sink_.mayRunAhead(this, endSeconds());
}

// Checks one encoded sample, moves its times to the session's start and hands a copy of its bytes
// to the sink. A sample rejected here fails the whole movie through the sink, not just this track.
bool PassthroughTrack::append(const CompressedSample& sample) {
    if (!sink_.isWriting()) return false;
    const char* kind = video_ ? "video" : "sound";
    if (finished_) {
        sink_.fail(std::string("A ") + kind + " sample came after the " + kind + " track was finished.");
        return false;
    }
    const int64_t failAfter =
        video_ ? sink_.testHooks().failAfterVideoFrames : sink_.testHooks().failAfterSoundBlocks;
    // A negative limit turns the hook off. With a limit of 3, three samples pass and the fourth
    // call fails; a limit of 0 stops the first.
    if (failAfter >= 0 && samplesAppended_ >= failAfter) {
        sink_.fail("The test hook stopped the movie after " + std::to_string(failAfter) +
                   (video_ ? " pictures." : " sound blocks."));
        return false;
    }
    if (!sample.format || !sameDescription(*sample.format, format_)) {
        sink_.fail(std::string("A ") + kind + " sample of " +
                   (sample.format ? describe(*sample.format) : std::string("no type")) +
                   " differs from its track's " + describe(format_) +
                   ": a track keeps one sample description.");
        return false;
    }
    // Each time is rounded from its exact value, so rounding errors do not add up.
    const int32_t scale = timeScale_;
    // At scale 600, AAC packets of 1024 frames at 44100 Hz last about 13.93 ticks. Packet 100
    // starts at 1393.2 ticks and lands within a tick of that, where adding up a hundred durations
    // of 14 would reach 1400.
    const MediaTime pts = (sample.presentationTime - sessionStart_).convertScale(scale);
    const MediaTime dts = (sample.decodeTime - sessionStart_).convertScale(scale);
    const MediaTime duration = sample.duration.convertScale(scale);
    // Times before the session's start come out negative and are let through, as is a duration of
    // zero. The size limit leaves room for the padding av_new_packet adds to an int size.
    if (!pts.isNumeric() || !dts.isNumeric() || !duration.isNumeric() || duration.value < 0 ||
        sample.data.size() > size_t(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE)) {
        sink_.fail(std::string("A ") + kind + " sample has no usable time or is too large.");
        return false;
    }
    AVPacket* packet = packet_.get();
    // The one packet is reused for each sample. av_new_packet overwrites its fields without
    // releasing them, so a payload still held must be let go first.
    av_packet_unref(packet);
    if (av_new_packet(packet, int(sample.data.size())) < 0) {
        sink_.fail(std::string("There is no memory for a ") + kind + " sample.");
        return false;
    }
    // An empty sample may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!sample.data.empty()) std::memcpy(packet->data, sample.data.data(), sample.data.size());
    packet->pts = pts.value;
    packet->dts = dts.value;
    packet->duration = duration.value;
    // Each sound sample is marked as a key, while a picture is marked only when it is a full sync
    // sample. This must follow av_new_packet, which clears the flags.
    if (sample.isFullSync || !video_) packet->flags |= AV_PKT_FLAG_KEY;
    ++samplesAppended_;
    // Samples come in decode order, so presentation times can step back. With durations of 20 and
    // times 0, 60, 20, 40 the end goes 20, 80, 80, 80.
    end_ = std::max(end_, pts.value + duration.value);
    if (!sink_.writePacket(packet, streamIndex_, AVRational{1, scale})) return false;
    // The notice comes after end_ has moved, since readiness is judged by how far the track
    // reaches.
    sink_.readinessMayHaveChanged();
    return sink_.isWriting();
}

}  // namespace kiv::media::detail
