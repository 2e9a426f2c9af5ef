#pragma once
// One owner for every FFmpeg object, and the one place that knows how the FFmpeg versions differ.
//
// Every FFmpeg type the module touches has a std::unique_ptr alias here whose deleter calls the
// matching free function, so no other file calls a *_free by hand. PacketUnref and FrameUnref make
// sure a reused packet or frame is unreferenced at the end of every loop turn, whatever path leaves
// it. The helpers at the end hide the API changes between FFmpeg releases (channel layouts moved to
// AVChannelLayout in libavutil 57.24, frame durations to AVFrame::duration in 57.30): nothing
// outside this header tests a library version.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kiv::media::ffmpeg {

// ---- Owners ---------------------------------------------------------------------------------

// A demuxer opened with avformat_open_input (which also owns and closes its file).
struct InputFormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputFormatContextPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;

// A muxer made with avformat_alloc_output_context2. Its I/O context (pb) is not closed here: the
// writers give it one on their own descriptor (file_io.hpp), which they let go themselves.
struct OutputFormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
using OutputFormatContextPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct BitstreamFilterDeleter {
    void operator()(AVBSFContext* c) const { av_bsf_free(&c); }
};
using BitstreamFilterPtr = std::unique_ptr<AVBSFContext, BitstreamFilterDeleter>;

struct ResamplerDeleter {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

struct ScalerDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;

struct AudioFifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

struct DictionaryDeleter {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;

// Memory from av_malloc (I/O buffers before an AVIOContext takes them, side data copies).
struct AvMemoryDeleter {
    void operator()(void* p) const { av_free(p); }
};
template <class T>
using AvMemoryPtr = std::unique_ptr<T, AvMemoryDeleter>;

// A custom I/O context from avio_alloc_context. Its buffer may have been replaced by FFmpeg since
// allocation, so the buffer it holds now is the one freed.
struct IoContextDeleter {
    void operator()(AVIOContext* c) const {
        if (c) av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

inline FramePtr makeFrame() {
    return FramePtr(av_frame_alloc());
}
inline PacketPtr makePacket() {
    return PacketPtr(av_packet_alloc());
}

// Unreferences a reused packet when the current loop turn ends, however it ends.
class PacketUnref {
  public:
    explicit PacketUnref(AVPacket* packet) : packet_(packet) {}
    ~PacketUnref() { av_packet_unref(packet_); }
    PacketUnref(const PacketUnref&) = delete;
    PacketUnref& operator=(const PacketUnref&) = delete;

  private:
    AVPacket* packet_;
};

// The same for a reused frame.
class FrameUnref {
  public:
    explicit FrameUnref(AVFrame* frame) : frame_(frame) {}
    ~FrameUnref() { av_frame_unref(frame_); }
    FrameUnref(const FrameUnref&) = delete;
    FrameUnref& operator=(const FrameUnref&) = delete;

  private:
    AVFrame* frame_;
};

// ---- Opening codecs -------------------------------------------------------------------------

// Thread names (at most 15 bytes) for libavcodec's worker threads.
inline constexpr const char* kDecodeWorkerName = "kiv-decode-work";
inline constexpr const char* kEncodeWorkerName = "kiv-encode-work";

// avcodec_open2, with the codec's worker threads named `workerName`. libavcodec (and the encoder
// libraries it drives) start their frame and slice threads while the codec opens, and a new thread
// takes its creator's name; so the calling thread carries the workers' name for the open and gets
// its own back after.
inline int openCodec(AVCodecContext* context, const AVCodec* codec, AVDictionary** options,
                     const char* workerName) {
    char callerName[16] = {};
    const bool renamed = ::pthread_getname_np(::pthread_self(), callerName, sizeof callerName) == 0 &&
                         ::pthread_setname_np(::pthread_self(), workerName) == 0;
    const int status = avcodec_open2(context, codec, options);
    if (renamed) ::pthread_setname_np(::pthread_self(), callerName);
    return status;
}

// ---- Opening files --------------------------------------------------------------------------

// The demuxer that libavformat finds for the file by its first bytes alone (up to its probe size),
// never by its name: a Matroska or MPEG-TS file named .mp4 is read as what it is. Nothing where no
// demuxer knows the bytes or the file cannot be read.
inline const AVInputFormat* contentFormat(const char* path) {
    AVIOContext* io = nullptr;
    if (avio_open(&io, path, AVIO_FLAG_READ) < 0) return nullptr;
    const AVInputFormat* found = nullptr;
    // An empty name: libavformat weighs a name's extension into its choice where it has one.
    if (av_probe_input_buffer2(io, &found, "", nullptr, 0, 0) < 0) found = nullptr;
    avio_closep(&io);
    return found;
}

// avformat_open_input into `format`, with the demuxer the file's bytes call for (contentFormat;
// libavformat's own choice where none does). With `ignoreEditList` the QuickTime reader leaves a
// movie's edit list to the caller (other readers do not know the option): it expands one into an
// index entry for every sample each edit shows again, so its work grows with the count of edits,
// not with the samples a movie holds.
inline int openInput(InputFormatContextPtr& format, const char* path, bool ignoreEditList) {
    AVFormatContext* raw = nullptr;
    AVDictionary* rawOptions = nullptr;
    if (ignoreEditList) av_dict_set(&rawOptions, "ignore_editlist", "1", 0);
    const int opened = avformat_open_input(&raw, path, contentFormat(path), &rawOptions);
    const DictionaryPtr unused(rawOptions);  // the options the reader did not take
    if (opened >= 0) format.reset(raw);
    return opened;
}

// ---- Texts ----------------------------------------------------------------------------------

// FFmpeg's text for an AVERROR code, e.g. "Invalid data found when processing input".
inline std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

// Whether a library failed for want of memory or of a thread: ENOMEM, or EAGAIN where it cannot mean
// "not yet" (opening a codec, setting up a decoder, encoding a picture once what was ready has been
// taken), as libavcodec answers a worker thread the system refused.
inline bool isOutOfMemory(int code) {
    return code == AVERROR(ENOMEM) || code == AVERROR(EAGAIN);
}

// What went wrong while reading or decoding a file, in our words where FFmpeg's own are about its
// internals ("Not yet implemented in FFmpeg, patches welcome") or misleading (a failed seek gives -1,
// which reads as "Operation not permitted"); FFmpeg's text for the rest.
inline std::string readErrorText(int code) {
    switch (code) {
        case AVERROR_INVALIDDATA:
        case AVERROR(EPERM):
            return "The file is damaged";
        case AVERROR_EOF:
            return "The file ends too early";
        case AVERROR_PATCHWELCOME:
        case AVERROR(ENOSYS):
        case AVERROR_DECODER_NOT_FOUND:
            return "The codec is not supported";
        case AVERROR_DEMUXER_NOT_FOUND:
            return "The file format is not supported";
        default:
            return errorText(code);
    }
}

// ---- Version differences --------------------------------------------------------------------

// The data avio_alloc_context's write callback is given: const from libavformat 61 on.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoWriteData = const uint8_t*;
#else
using IoWriteData = uint8_t*;
#endif

#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 24, 100)
#define KIV_FFMPEG_HAS_CH_LAYOUT 1
#else
#define KIV_FFMPEG_HAS_CH_LAYOUT 0
#endif

inline int channelCount(const AVCodecParameters* p) {
#if KIV_FFMPEG_HAS_CH_LAYOUT
    return p->ch_layout.nb_channels;
#else
    return p->channels;
#endif
}

inline int channelCount(const AVCodecContext* c) {
#if KIV_FFMPEG_HAS_CH_LAYOUT
    return c->ch_layout.nb_channels;
#else
    return c->channels;
#endif
}

inline int channelCount(const AVFrame* f) {
#if KIV_FFMPEG_HAS_CH_LAYOUT
    return f->ch_layout.nb_channels;
#else
    return f->channels;
#endif
}

// Gives an encoder context, a frame filled by hand (for example silence for an encoder) or a
// stream's parameters the default layout (FFmpeg's usual speaker order) for a channel count.
template <class WithLayout>
inline void setDefaultChannelLayout(WithLayout* c, int channels) {
#if KIV_FFMPEG_HAS_CH_LAYOUT
    av_channel_layout_uninit(&c->ch_layout);
    av_channel_layout_default(&c->ch_layout, channels);
#else
    c->channels = channels;
    c->channel_layout = static_cast<uint64_t>(av_get_default_channel_layout(channels));
#endif
}

// Gives a frame the sample format, rate and channel layout a decoder announces (to describe its
// output before the first frame arrives).
inline bool copyAudioProperties(AVFrame* f, const AVCodecContext* c) {
    f->format = c->sample_fmt;
    f->sample_rate = c->sample_rate;
#if KIV_FFMPEG_HAS_CH_LAYOUT
    av_channel_layout_uninit(&f->ch_layout);
    return av_channel_layout_copy(&f->ch_layout, &c->ch_layout) >= 0;
#else
    f->channels = c->channels;
    f->channel_layout = c->channel_layout;
    return true;
#endif
}

// Copies a frame's channel layout (count and order) to another frame, or to codec parameters (the
// layout of the frames a decoder gives).
template <typename To>
inline bool copyChannelLayout(To* to, const AVFrame* from) {
#if KIV_FFMPEG_HAS_CH_LAYOUT
    av_channel_layout_uninit(&to->ch_layout);
    return av_channel_layout_copy(&to->ch_layout, &from->ch_layout) >= 0;
#else
    to->channels = from->channels;
    to->channel_layout = from->channel_layout;
    return true;
#endif
}

// Whether two frames carry samples of the same format, rate and channel layout.
inline bool sameAudioProperties(const AVFrame* a, const AVFrame* b) {
    if (a->format != b->format || a->sample_rate != b->sample_rate) return false;
#if KIV_FFMPEG_HAS_CH_LAYOUT
    return av_channel_layout_compare(&a->ch_layout, &b->ch_layout) == 0;
#else
    return a->channels == b->channels && a->channel_layout == b->channel_layout;
#endif
}

// A frame's duration in its stream's time base (0 when unknown).
inline int64_t frameDuration(const AVFrame* f) {
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100)
    return f->duration;
#else
    return f->pkt_duration;
#endif
}

// A resampler from an audio frame's own format, rate and layout to float samples (planar or
// interleaved) at outRate with outChannels. When the counts match, the channels pass through in
// order, whatever the input's layout says, so nothing is remixed; otherwise the input is remixed to
// FFmpeg's default layout for outChannels. Returns null when FFmpeg refuses the conversion, and then
// sets `*refusal` (when given) to FFmpeg's status: AVERROR(ENOMEM) where the memory ran out.
inline ResamplerPtr makeAudioResampler(const AVFrame* in, int outChannels, AVSampleFormat outFormat,
                                       int outRate, int* refusal = nullptr) {
    int unused = 0;
    int& status = refusal ? *refusal : unused;
    status = AVERROR(EINVAL);
    const auto inFormat = static_cast<AVSampleFormat>(in->format);
    const int inChannels = channelCount(in);
    SwrContext* raw = nullptr;
#if KIV_FFMPEG_HAS_CH_LAYOUT
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    // An unspecified or inconsistent order cannot be remixed; the default for the count stands in
    // (the counts alone decide whether any remixing happens).
    if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&in->ch_layout) == 0) {
        av_channel_layout_default(&inLayout, inChannels);
    } else if ((status = av_channel_layout_copy(&inLayout, &in->ch_layout)) < 0) {
        return nullptr;
    }
    if (outChannels == inChannels) {
        if ((status = av_channel_layout_copy(&outLayout, &inLayout)) < 0) {
            av_channel_layout_uninit(&inLayout);
            return nullptr;
        }
    } else {
        av_channel_layout_default(&outLayout, outChannels);
    }
    status = swr_alloc_set_opts2(&raw, &outLayout, outFormat, outRate, &inLayout, inFormat, in->sample_rate,
                                 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (status < 0) return nullptr;
#else
    int64_t inLayout = static_cast<int64_t>(in->channel_layout);
    if (inLayout == 0 || av_get_channel_layout_nb_channels(inLayout) != inChannels)
        inLayout = av_get_default_channel_layout(inChannels);
    const int64_t outLayout =
        outChannels == inChannels ? inLayout : av_get_default_channel_layout(outChannels);
    raw = swr_alloc_set_opts(nullptr, outLayout, outFormat, outRate, inLayout, inFormat, in->sample_rate, 0,
                             nullptr);
#endif
    ResamplerPtr resampler(raw);
    if (!resampler) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    if ((status = swr_init(resampler.get())) < 0) return nullptr;
    return resampler;
}

// Sets an initialised resampler from two or more channels like `in` to one channel to take the average
// of their stereo mix, as the same sound in two channels is measured: it keeps the level of a sound in
// both (FFmpeg's own mix to mono raises it by 3 dB), so sound that turns from mono to stereo on the
// way keeps its level too. False where the matrix cannot be set.
inline bool mixToMonoAsStereoAverage(SwrContext* resampler, const AVFrame* in) {
    const int inChannels = channelCount(in);
    std::vector<double> mono(size_t(inChannels), 0.5);
    if (inChannels > 2) {
#if KIV_FFMPEG_HAS_CH_LAYOUT && LIBSWRESAMPLE_VERSION_INT >= AV_VERSION_INT(4, 5, 100)
        AVChannelLayout inLayout{};
        if (in->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&in->ch_layout) == 0)
            av_channel_layout_default(&inLayout, inChannels);
        else if (av_channel_layout_copy(&inLayout, &in->ch_layout) < 0)
            return false;
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        std::vector<double> mix(2 * size_t(inChannels));
        // FFmpeg's own mix to two channels, as its conversion of float samples makes it.
        const int built = swr_build_matrix2(&inLayout, &stereo, M_SQRT1_2, M_SQRT1_2, 0, INT_MAX, 1, mix.data(),
                                            inChannels, AV_MATRIX_ENCODING_NONE, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (built < 0) return false;
        for (size_t c = 0; c < mono.size(); ++c) mono[c] = 0.5 * (mix[c] + mix[mono.size() + c]);
#else
        return true;  // FFmpeg's own mix stands
#endif
    }
    swr_close(resampler);
    return swr_set_matrix(resampler, mono.data(), inChannels) >= 0 && swr_init(resampler) >= 0;
}

// The display matrix of a stream (nine values in libavutil's display.h layout: a, b, u, c, d, v,
// tx, ty, w; 16.16 fixed point except u, v, w), or null when the stream has none. FFmpeg 6.1 moved
// stream side data into the codec parameters.
inline const int32_t* displayMatrix(const AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100)
    const AVPacketSideData* data = av_packet_side_data_get(
        stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (!data || data->size < 9 * sizeof(int32_t)) return nullptr;
    return reinterpret_cast<const int32_t*>(data->data);
#else
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) return nullptr;
    return reinterpret_cast<const int32_t*>(data);
#endif
}

// A counted reference to FFmpeg data: hardware device and frame-pool contexts of an encoder.
struct BufferRefDeleter {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefDeleter>;

}  // namespace kiv::media::ffmpeg
