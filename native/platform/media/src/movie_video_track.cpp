// The video track of a movie writer: BGRA or 4:2:0 pictures converted to the encoder's Y'CbCr layout and
// encoded with a hardware encoder where the machine has one, else with the software encoder.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "movie_writer_tracks.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace kiv::media::detail {

namespace {

using foundation::Error;
using foundation::fourCharCode;
using foundation::MediaTime;
using foundation::Result;
using foundation::Status;

struct EncoderChoice {
    const char* software = nullptr;
    const char* hardware = nullptr;  // null: this codec has no hardware encoder here
    AVPixelFormat softwareFormat = AV_PIX_FMT_YUV420P;
    uint32_t tag = 0;               // the sample entry's code, as written
    const char* profile = nullptr;  // the software encoder's profile option
    int hardwareProfile = FF_PROFILE_UNKNOWN;
};

EncoderChoice encoderFor(VideoCodecType codec) {
    switch (codec) {
        case VideoCodecType::h264:
            return {"libx264", "h264_vaapi",        AV_PIX_FMT_YUV420P, fourCharCode("avc1"),
                    "high",    FF_PROFILE_H264_HIGH};
        case VideoCodecType::hevc:
            // 'hvc1' keeps the parameter sets in the sample description, as players expect.
            return {"libx265", "hevc_vaapi",        AV_PIX_FMT_YUV420P, fourCharCode("hvc1"),
                    "main",    FF_PROFILE_HEVC_MAIN};
        case VideoCodecType::proRes422:
            return {"prores_ks", nullptr, AV_PIX_FMT_YUV422P10LE, fourCharCode("apcn"), "standard"};
        case VideoCodecType::proRes422HQ:
            return {"prores_ks", nullptr, AV_PIX_FMT_YUV422P10LE, fourCharCode("apch"), "hq"};
        case VideoCodecType::proRes4444:
            return {"prores_ks", nullptr, AV_PIX_FMT_YUVA444P10LE, fourCharCode("ap4h"), "4444"};
    }
    return {};
}

bool hardwareDisabledByEnvironment() {
    const char* value = std::getenv("KIV_TEST_NO_HARDWARE_ENCODER");
    return value && *value && std::string_view(value) != "0";
}

// Whether the writer tries the hardware encoder first.
bool triesHardware(const EncoderChoice& choice, const VideoEncodingSettings& settings,
                   const MovieWriterOptions& writerOptions) {
    std::error_code ignored;
    return choice.hardware && settings.preferHardwareEncoder && writerOptions.allowHardwareEncoder &&
           !hardwareDisabledByEnvironment() && std::filesystem::exists(writerOptions.hardwareDevice, ignored);
}

// libx264 lets go of nothing it took when its open fails for want of memory: its threads, their
// pictures and buffers stay (hundreds of MB at 3840x2160), and every later encoder of the process
// has that much less. So the room its open takes is asked of the system first. For each of its
// threads and one more: 20 MiB (the thread's stack and fixed buffers) and 14 bytes a pixel (its
// reconstructed picture, bitstream and NAL buffers); measured with x264 0.164 at about 4/5 of this
// (1.4 GB for 3840x2160 on 8 cores, 0.4 GB on 2). `threads` as the codec context's thread count,
// where 0 is x264's own choice; sliced threads are those of low-latency encoding.
//
// libx265 sizes its pool by the machine's processors, whatever the process may use, and so makes a
// worker (a stack and an allocation arena) for each of them. It is told instead: one worker for each
// processor the process may run on (fewer where fewer threads are asked for), and as many frame
// threads as it would choose for a machine of that many: 1 below 4 workers, 2 below 8, 3 below 16,
// 4 below 32, else 5.
struct X265Threads {
    int workers = 1;
    int frames = 1;
};

X265Threads x265Threads(int threads) {
    const int allowed = int(foundation::allowedProcessorCount());
    const int workers = std::clamp(threads > 0 ? threads : allowed, 1, allowed);
    const int frames = workers >= 32 ? 5 : workers >= 16 ? 4 : workers >= 8 ? 3 : workers >= 4 ? 2 : 1;
    return {workers, frames};
}

std::string x265Parameters(int threads) {
    const X265Threads made = x265Threads(threads);
    return "log-level=error:pools=" + std::to_string(made.workers) +
           ":frame-threads=" + std::to_string(made.frames);
}

// libx265 fails inside itself (SIGSEGV, or std::terminate) where it gets part of what it asks for as
// it opens and encodes: each of its threads takes a stack and an allocation arena, and its pictures
// and lookahead about 92 bytes a pixel. Measured with x265 3.5 told as above, encoding five pictures
// under address-space limits 30 MiB apart from an exporter holding 239-303 MiB: on one processor,
// 1920x1080 ended by a signal at 590-650 MiB and was served from 680 MiB on, 64x64 never failed
// inside; on two, 1920x1080 ended by a signal at 680-740 MiB and was served from 770 MiB on, 64x64
// at 290 and 350 MiB. Asked with room to spare: 96 MiB, 100 MiB a thread and 96 bytes a pixel (486
// MiB for 1920x1080 on one processor, 586 MiB on two).
std::size_t openingBytes(std::string_view encoder, int width, int height, int threads, bool sliced) {
    if (encoder == "libx265") {
        const X265Threads made = x265Threads(threads);
        return (std::size_t{96} << 20) + std::size_t(made.workers + made.frames) * (std::size_t{100} << 20) +
               96 * std::size_t(width) * std::size_t(height);
    }
    if (encoder != "libx264") return 0;
    if (threads <= 0) {
        // x264's choice: 3 threads for 2 cores (2 a core when sliced), at most one for every 2 rows
        // of macroblocks (4 when sliced), at most 128.
        const int cores = int(foundation::allowedProcessorCount());
        const int rows = (height + 15) / 16;
        threads = sliced ? std::min(cores * 2, std::max(1, rows / 4))
                         : std::min(cores * 3 / 2, std::max(1, rows / 2));
        threads = std::clamp(threads, 1, 128);
    }
    const std::size_t perThread = (std::size_t{20} << 20) + 14 * std::size_t(width) * std::size_t(height);
    return std::size_t(threads + 1) * perThread;
}

int swsMatrix(std::optional<YCbCrMatrix> matrix) {
    switch (matrix.value_or(YCbCrMatrix::bt709)) {
        case YCbCrMatrix::smpte170m:
        case YCbCrMatrix::bt470bg:
            return SWS_CS_ITU601;
        case YCbCrMatrix::bt2020NonConstant:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_ITU709;
    }
}

// The colour tags are H.273 code points, which is what FFmpeg's colour enumerations hold.
void tagFrame(AVFrame* frame, const ColorAttachments& color, bool fullRange) {
    frame->color_primaries = static_cast<AVColorPrimaries>(
        static_cast<uint16_t>(color.colorPrimaries.value_or(ColorPrimaries::unspecified)));
    frame->color_trc = static_cast<AVColorTransferCharacteristic>(
        static_cast<uint16_t>(color.transferFunction.value_or(TransferFunction::unspecified)));
    frame->colorspace = static_cast<AVColorSpace>(
        static_cast<uint16_t>(color.yCbCrMatrix.value_or(YCbCrMatrix::unspecified)));
    frame->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

}  // namespace

Result<std::unique_ptr<VideoTrack>> VideoTrack::make(PacketSink& sink, AVFormatContext* muxer,
                                                     const VideoEncodingSettings& settings,
                                                     const MovieInputOptions& options,
                                                     const MovieWriterOptions& writerOptions) {
    std::unique_ptr<VideoTrack> track(new VideoTrack(sink));
    track->settings_ = settings;
    track->exactAlpha_ = options.exactAlpha && settings.codec == VideoCodecType::proRes4444;
    track->pictureFormat_ = options.pictureFormat;
    const bool cameraLayout =
        options.pictureFormat == PixelFormat::yuv420v || options.pictureFormat == PixelFormat::yuv420f;
    if (!cameraLayout && options.pictureFormat != PixelFormat::bgra)
        return Error{"The video track takes BGRA or 8-bit 4:2:0 pictures."};
    if (cameraLayout) track->exactAlpha_ = false;
    track->takesCameraLayout_ = cameraLayout && settings.codec == VideoCodecType::h264;
    track->editList_ = writerOptions.videoEditList;
    track->lowLatency_ = writerOptions.fragmentSeconds > 0;
    track->hardwareDevicePath_ = writerOptions.hardwareDevice;
    track->timeScale_ = options.mediaTimeScale > 0 ? options.mediaTimeScale : 600;
    if (settings.expectedFrameRate > 0) {
        track->gap_ = std::max<int64_t>(1, std::llround(track->timeScale_ / settings.expectedFrameRate));
    }

    const EncoderChoice choice = encoderFor(settings.codec);
    bool opened = false;
    if (triesHardware(choice, settings, writerOptions)) {
        opened = track->openEncoder(muxer, settings, true, writerOptions.encoderThreads).ok();
        if (!opened) {
            // The device is there but refused (no encode entry point, busy, wrong driver): the
            // software encoder stands in.
            track->encoder_.reset();
            track->hardwareFrames_.reset();
            track->hardwareDevice_.reset();
        }
    }
    if (!opened) {
        if (Status software = track->openEncoder(muxer, settings, false, writerOptions.encoderThreads);
            !software)
            return software.error();
    }

    // A hardware encoder takes 4:2:0 bi-planar pictures whatever the codec.
    if (cameraLayout && track->hardware_) track->takesCameraLayout_ = true;

    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (!stream) return Error{"The movie could not take a video track."};
    track->streamIndex_ = stream->index;
    stream->time_base = AVRational{1, track->timeScale_};
    if (avcodec_parameters_from_context(stream->codecpar, track->encoder_.get()) < 0)
        return Error{"The video encoder's parameters could not be passed to the movie."};
    stream->codecpar->codec_tag = foundation::littleEndianCodecTag(choice.tag);
    if (!options.transform.isIdentity()) {
        // The matrix as the track header stores it: 16.16 for the linear part and the
        // translation, 2.30 for the projective column.
        const foundation::AffineTransform& t = options.transform;
        auto fixed = [](double value) { return int32_t(std::lround(value * 65536.0)); };
        auto* matrix = reinterpret_cast<int32_t*>(
            av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9));
        if (!matrix) return Error{std::string(kNoMemoryForVideoTrack)};
        const int32_t values[9] = {fixed(t.a), fixed(t.b),  0,           fixed(t.c), fixed(t.d),
                                   0,          fixed(t.tx), fixed(t.ty), 1 << 30};
        std::memcpy(matrix, values, sizeof values);
    }

    auto pool = PixelBufferPool::create({settings.width, settings.height, PixelFormat::bgra, 0});
    if (!pool) return pool.error();
    track->pool_.emplace(std::move(pool).value());

    track->frame_ = ffmpeg::makeFrame();
    track->packet_ = ffmpeg::makePacket();
    track->held_ = ffmpeg::makePacket();
    if (!track->frame_ || !track->packet_ || !track->held_) return Error{std::string(kNoMemoryForVideoTrack)};
    const AVPixelFormat systemFormat =
        track->hardware_ || track->takesCameraLayout_ ? AV_PIX_FMT_NV12 : choice.softwareFormat;
    track->frame_->format = systemFormat;
    track->frame_->width = settings.width;
    track->frame_->height = settings.height;
    // The camera's own layout into the same layout and range goes to the encoder as it is (see
    // wrapPicture); every other picture is converted into the track's frame.
    track->copiesCameraLayout_ = track->takesCameraLayout_ && systemFormat == AV_PIX_FMT_NV12;
    if (!track->copiesCameraLayout_ && av_frame_get_buffer(track->frame_.get(), 0) < 0)
        return Error{std::string(kNoMemoryForVideoTrack)};
    track->scaler_.reset(
        sws_getContext(settings.width, settings.height, cameraLayout ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA,
                       settings.width, settings.height, systemFormat,
                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr));
    if (!track->scaler_) return Error{"The pictures cannot be converted for the video encoder."};
    const int* coefficients = sws_getCoefficients(swsMatrix(settings.color.yCbCrMatrix));
    // RGB in full range, 4:2:0 in its own range; Y'CbCr out in video range, as the tags say, unless
    // the encoder takes full-range pictures as they are.
    const bool fullIn = !cameraLayout || options.pictureFormat == PixelFormat::yuv420f;
    sws_setColorspaceDetails(track->scaler_.get(), coefficients, fullIn ? 1 : 0, coefficients,
                             track->fullRangeOut() ? 1 : 0, 0, 1 << 16, 1 << 16);
    return track;
}

Status VideoTrack::openEncoder(AVFormatContext* muxer, const VideoEncodingSettings& settings, bool hardware,
                               int threads) {
    const EncoderChoice choice = encoderFor(settings.codec);
    const char* name = hardware ? choice.hardware : choice.software;
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return Error{"This system has no " + std::string(name) + " video encoder."};
    encoder_.reset(avcodec_alloc_context3(codec));
    if (!encoder_) return Error{"There is no memory for the video encoder."};
    AVCodecContext* c = encoder_.get();
    c->width = settings.width;
    c->height = settings.height;
    c->time_base = AVRational{1, timeScale_};
    if (settings.expectedFrameRate > 0) c->framerate = av_d2q(settings.expectedFrameRate, 1000000);
    c->color_primaries = static_cast<AVColorPrimaries>(
        static_cast<uint16_t>(settings.color.colorPrimaries.value_or(ColorPrimaries::unspecified)));
    c->color_trc = static_cast<AVColorTransferCharacteristic>(
        static_cast<uint16_t>(settings.color.transferFunction.value_or(TransferFunction::unspecified)));
    c->colorspace = static_cast<AVColorSpace>(
        static_cast<uint16_t>(settings.color.yCbCrMatrix.value_or(YCbCrMatrix::unspecified)));
    c->color_range = fullRangeOut() ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* raw = nullptr;
    const bool interFrame = settings.codec == VideoCodecType::h264 || settings.codec == VideoCodecType::hevc;
    if (interFrame) {
        if (settings.averageBitRate > 0) c->bit_rate = settings.averageBitRate;
        const double rate = settings.expectedFrameRate > 0 ? settings.expectedFrameRate : 30.0;
        // The key-frame interval is asked for as a duration; encoders count it in pictures.
        c->gop_size = std::max(1, int(std::min(1e6, std::floor(settings.maxKeyFrameIntervalSeconds * rate))));
        if (!settings.allowFrameReordering) c->max_b_frames = 0;
    }
    if (hardware) {
        c->profile = choice.hardwareProfile;
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        AVBufferRef* device = nullptr;
        int status =
            av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, hardwareDevicePath_.c_str(), nullptr, 0);
        hardwareDevice_.reset(device);
        if (status < 0)
            return Error{"The hardware video device could not be opened: " + ffmpeg::errorText(status) + "."};
        hardwareFrames_.reset(av_hwframe_ctx_alloc(hardwareDevice_.get()));
        if (!hardwareFrames_) return Error{"There is no memory for the hardware frames."};
        auto* frames = reinterpret_cast<AVHWFramesContext*>(hardwareFrames_->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = settings.width;
        frames->height = settings.height;
        frames->initial_pool_size = 8;
        status = av_hwframe_ctx_init(hardwareFrames_.get());
        if (status < 0)
            return Error{"The hardware frames could not be made: " + ffmpeg::errorText(status) + "."};
        c->hw_frames_ctx = av_buffer_ref(hardwareFrames_.get());
    } else {
        c->pix_fmt = takesCameraLayout_ ? AV_PIX_FMT_NV12 : choice.softwareFormat;
        // One thread per core unless told otherwise: libavcodec's default of one would become
        // libx265's one frame thread and keep prores_ks on one thread.
        c->thread_count = std::max(0, threads);
        if (settings.codec != VideoCodecType::h264 && settings.codec != VideoCodecType::hevc)
            c->thread_type = FF_THREAD_FRAME;
        av_dict_set(&raw, "profile", choice.profile, 0);
        if (!settings.softwarePreset.empty() &&
            (settings.codec == VideoCodecType::h264 || settings.codec == VideoCodecType::hevc))
            av_dict_set(&raw, "preset", settings.softwarePreset.c_str(), 0);
        if (lowLatency_ && (settings.codec == VideoCodecType::h264 || settings.codec == VideoCodecType::hevc))
            av_dict_set(&raw, "tune", "zerolatency", 0);
        if (settings.codec == VideoCodecType::h264) {
            av_dict_set(&raw, "coder", settings.cabac ? "cabac" : "cavlc", 0);
            // Errors only on standard error; the encoder's start-up notes are not for the host.
            av_dict_set(&raw, "x264-params", "log=0", 0);
        } else if (settings.codec == VideoCodecType::hevc) {
            av_dict_set(&raw, "x265-params", x265Parameters(threads).c_str(), 0);
        }
    }
    ffmpeg::DictionaryPtr dictionary;
    if (!hardware && !foundation::hasAddressSpaceFor(
                         openingBytes(name, settings.width, settings.height, c->thread_count, lowLatency_))) {
        av_dict_free(&raw);
        return Error{"There is not enough memory to open the " + std::string(name) + " encoder at " +
                     std::to_string(settings.width) + "x" + std::to_string(settings.height) + "."};
    }
    const int status = ffmpeg::openCodec(c, codec, &raw, ffmpeg::kEncodeWorkerName);
    dictionary.reset(raw);
    if (ffmpeg::isOutOfMemory(status)) return Error{std::string(foundation::kRequestOutOfMemory)};
    if (status == AVERROR_EXTERNAL && !hardware && threads != 1) {
        // An encoder library that gives no reason of its own (x264): when the same settings open on
        // the calling thread alone, what failed was a worker thread, or the memory for the workers.
        const bool opensAlone = openEncoder(muxer, settings, false, 1).ok();
        encoder_.reset();
        if (opensAlone) return Error{std::string(foundation::kRequestOutOfMemory)};
    }
    if (status < 0) {
        return Error{"The " + std::string(name) +
                     " encoder refused the video settings: " + ffmpeg::errorText(status) + "."};
    }
    hardware_ = hardware;
    encoderName_ = name;
    return {};
}

double VideoTrack::endSeconds() const {
    if (!lastPts_) return 0;
    return double(*lastPts_ + gap_) / timeScale_;
}

MediaTime VideoTrack::endTime() const {
    return MediaTime::make(lastPts_ ? *lastPts_ + gap_ : 0, timeScale_);
}

bool VideoTrack::isReadyForMoreMediaData() const {
    return sink_.isWriting() && !finished_ && sink_.mayRunAhead(this, endSeconds());
}

ffmpeg::FramePtr VideoTrack::wrapPicture(const PixelBuffer& picture) const {
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    if (!frame) return nullptr;
    // The frame's buffer holds the picture, so its memory stays out of its pool until the encoder
    // lets go of the frame.
    auto* held = new PixelBuffer(picture);
    frame->buf[0] = av_buffer_create(
        picture.baseAddress(), picture.dataSize(),
        [](void* opaque, uint8_t*) { delete static_cast<PixelBuffer*>(opaque); }, held,
        AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        delete held;
        return nullptr;
    }
    frame->format = AV_PIX_FMT_NV12;
    frame->width = settings_.width;
    frame->height = settings_.height;
    for (size_t plane = 0; plane < 2; ++plane) {
        frame->data[plane] = picture.baseAddress(plane);
        frame->linesize[plane] = int(picture.bytesPerRow(plane));
    }
    return frame;
}

int VideoTrack::convertInto(const PixelBuffer& picture, AVFrame* frame) {
    if (const int writable = av_frame_make_writable(frame); writable < 0) return writable;
    const bool twoPlanes = picture.planeCount() > 1;
    const uint8_t* source[4] = {picture.baseAddress(), twoPlanes ? picture.baseAddress(1) : nullptr, nullptr,
                                nullptr};
    const int sourceStride[4] = {int(picture.bytesPerRow()), twoPlanes ? int(picture.bytesPerRow(1)) : 0, 0,
                                 0};
    // The scaler reads the picture's memory directly; this is the only pass over its pixels.
    const int rows =
        sws_scale(scaler_.get(), source, sourceStride, 0, settings_.height, frame->data, frame->linesize);
    if (rows < 0) return rows;
    if (rows != settings_.height) return AVERROR(EINVAL);
    if (exactAlpha_) {
        // Bit replication maps 0 to 0 and 255 to 1023 and comes back exactly under a rounding
        // 10-to-8-bit (or 12-to-8-bit) scale; BGRA keeps alpha in byte 3.
        for (int y = 0; y < settings_.height; ++y) {
            const uint8_t* in = picture.baseAddress() + size_t(y) * picture.bytesPerRow();
            auto* out = reinterpret_cast<uint16_t*>(frame->data[3] + size_t(y) * size_t(frame->linesize[3]));
            for (int x = 0; x < settings_.width; ++x) {
                const uint16_t a = in[4 * x + 3];
                out[x] = uint16_t((a << 2) | (a >> 6));
            }
        }
    }
    return 0;
}

bool VideoTrack::append(const PixelBuffer& picture, const MediaTime& presentationTime) {
    if (!sink_.isWriting()) return false;
    if (finished_) {
        sink_.fail("A picture came after the video track was finished.");
        return false;
    }
    if (picture.pixelFormat() != pictureFormat_ || picture.width() != settings_.width ||
        picture.height() != settings_.height) {
        sink_.fail("A picture of " + std::to_string(picture.width()) + "x" +
                   std::to_string(picture.height()) + " does not fit the video track of " +
                   std::to_string(settings_.width) + "x" + std::to_string(settings_.height) + " " +
                   foundation::fourCharCodeText(uint32_t(pictureFormat_)) + " pictures.");
        return false;
    }
    const MediaTime relative = (presentationTime - sessionStart_).convertScale(timeScale_);
    if (!relative.isNumeric() || relative.value < 0 || (lastPts_ && relative.value <= *lastPts_)) {
        sink_.fail("A picture's time does not come after the picture before it.");
        return false;
    }
    // A picture in the encoder's own layout is handed over as it lies in memory: the encoder copies
    // it into its own frames before the call returns, so a copy here would be a second one.
    ffmpeg::FramePtr wrapped;
    if (copiesCameraLayout_) {
        wrapped = wrapPicture(picture);
        if (!wrapped) {
            sink_.fail(std::string(kNoMemoryForVideoTrack));
            return false;
        }
    } else if (const int converted = convertInto(picture, frame_.get()); converted < 0) {
        sink_.fail(converted == AVERROR(ENOMEM) ? std::string(kNoMemoryForVideoTrack)
                                                : "A picture could not be converted for the video encoder.");
        return false;
    }
    AVFrame* input = wrapped ? wrapped.get() : frame_.get();
    tagFrame(input, picture.attachments().colorPrimaries ? picture.attachments() : settings_.color,
             fullRangeOut());
    input->pts = relative.value;
    if (!firstPts_) firstPts_ = relative.value;
    if (lastPts_) gap_ = relative.value - *lastPts_;
    lastPts_ = relative.value;
    ++framesAppended_;

    ffmpeg::FramePtr uploaded;
    const AVFrame* toEncode = input;
    if (hardware_) {
        uploaded = ffmpeg::makeFrame();
        if (!uploaded || av_hwframe_get_buffer(hardwareFrames_.get(), uploaded.get(), 0) < 0 ||
            av_hwframe_transfer_data(uploaded.get(), input, 0) < 0 ||
            av_frame_copy_props(uploaded.get(), input) < 0) {
            sink_.fail("A picture could not be handed to the hardware video encoder.");
            return false;
        }
        toEncode = uploaded.get();
    }
    const int status =
        encodeAndDrain(encoder_.get(), toEncode, packet_.get(), [this](AVPacket* p) { return deliver(p); });
    if (status < 0 && failedForWantOfMemory(status)) {
        sink_.fail(std::string(foundation::kRequestOutOfMemory));
        return false;
    }
    if (status < 0) {
        sink_.fail("The " + encoderName_ + " encoder failed: " + ffmpeg::errorText(status) + ".");
        return false;
    }
    sink_.readinessMayHaveChanged();
    return sink_.isWriting();
}

bool VideoTrack::append(const PixelBuffer& picture, const MediaTime& presentationTime,
                        const MediaTime& duration) {
    const MediaTime relative = (presentationTime - sessionStart_).convertScale(timeScale_);
    const MediaTime ticks = duration.convertScale(timeScale_);
    if (relative.isNumeric() && ticks.isNumeric() && ticks.value > 0)
        durations_[relative.value] = ticks.value;
    return append(picture, presentationTime);
}

bool VideoTrack::failedForWantOfMemory(int status) const {
    // Once it has taken the settings, a software encoder's library that fails without a reason of
    // its own (x264) failed to allocate or to start a thread: nothing else of a picture fails there.
    // A packet the movie refused fails as "external" too, but the movie has told why before this.
    return ffmpeg::isOutOfMemory(status) || (status == AVERROR_EXTERNAL && !hardware_);
}

bool VideoTrack::deliver(AVPacket* packet) {
    // Without an edit list the first sample is decoded at zero and shown at its own time.
    if (!editList_ && firstPts_ && packet->dts != AV_NOPTS_VALUE) packet->dts -= *firstPts_;
    // A given duration decides where the next sample is decoded, never later than it is shown.
    std::optional<int64_t> duration;
    if (const auto given = durations_.find(packet->pts); given != durations_.end()) {
        duration = given->second;
        durations_.erase(given);
    }
    if (packet->dts != AV_NOPTS_VALUE && nextDecodeTime_ && *nextDecodeTime_ < packet->dts)
        packet->dts = *nextDecodeTime_;
    nextDecodeTime_.reset();
    if (duration && packet->dts != AV_NOPTS_VALUE) nextDecodeTime_ = packet->dts + *duration;
    // One packet is held back so that the last one can be given the session's end as its end.
    if (holding_) {
        held_->duration = heldDuration_.value_or(gap_);
        if (!sink_.writePacket(held_.get(), streamIndex_, encoder_->time_base)) return false;
    }
    av_packet_unref(held_.get());
    av_packet_move_ref(held_.get(), packet);
    heldDuration_ = duration;
    holding_ = true;
    return true;
}

bool VideoTrack::drain() {
    if (drained_) return true;
    drained_ = true;
    const int status =
        encodeAndDrain(encoder_.get(), nullptr, packet_.get(), [this](AVPacket* p) { return deliver(p); });
    if (status < 0 && failedForWantOfMemory(status)) {
        sink_.fail(std::string(foundation::kRequestOutOfMemory));
        return false;
    }
    if (status < 0) {
        sink_.fail("The " + encoderName_ + " encoder failed at the end: " + ffmpeg::errorText(status) + ".");
        return false;
    }
    return true;
}

void VideoTrack::markAsFinished() {
    if (finished_) return;
    finished_ = true;
    if (sink_.isWriting()) drain();
    sink_.readinessMayHaveChanged();
}

bool VideoTrack::finish() {
    if (!finished_) markAsFinished();
    if (!sink_.isWriting() || !drain()) return false;
    if (!holding_) return true;
    int64_t duration = gap_;
    if (sessionEnd_ && lastPts_) {
        const MediaTime end = (*sessionEnd_ - sessionStart_).convertScale(timeScale_);
        if (end.isNumeric() && end.value > *lastPts_) duration = end.value - *lastPts_;
    }
    held_->duration = duration;
    holding_ = false;
    return sink_.writePacket(held_.get(), streamIndex_, encoder_->time_base);
}

}  // namespace kiv::media::detail

namespace kiv::media {

bool hasRoomForVideoEncoder(const VideoEncodingSettings& settings, const MovieWriterOptions& options) {
    const detail::EncoderChoice choice = detail::encoderFor(settings.codec);
    // A hardware encoder takes little of the process's memory; a software one that stands in for
    // it asks for its room as it opens.
    if (detail::triesHardware(choice, settings, options)) return true;
    return foundation::hasAddressSpaceFor(detail::openingBytes(choice.software, settings.width,
                                                               settings.height, options.encoderThreads,
                                                               options.fragmentSeconds > 0));
}

int32_t probeVideoEncoder(const VideoEncodingSettings& settings) {
    const detail::EncoderChoice choice = detail::encoderFor(settings.codec);
    const AVCodec* codec = avcodec_find_encoder_by_name(choice.software);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    if (!foundation::hasAddressSpaceFor(
            detail::openingBytes(choice.software, settings.width, settings.height, 0, false)))
        return AVERROR(ENOMEM);
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return AVERROR(ENOMEM);
    context->width = settings.width;
    context->height = settings.height;
    context->pix_fmt = choice.softwareFormat;
    context->time_base = AVRational{1, 600};
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "profile", choice.profile, 0);
    if (settings.codec == VideoCodecType::hevc)
        av_dict_set(&raw, "x265-params", detail::x265Parameters(0).c_str(), 0);
    const int status = avcodec_open2(context.get(), codec, &raw);
    av_dict_free(&raw);
    return status < 0 ? status : 0;
}

}  // namespace kiv::media
