/*
 * Records pictures from a V4L2 camera through buffers that the driver shares by memory mapping.
 * Opening checks the node, fixes the format, maps and queues the buffers, and starts the stream,
 * in that order. Each call for the next picture then takes one filled buffer from the driver,
 * copies, converts or decodes it into a pixel buffer from a pool, and hands the driver its buffer
 * back. The recorded layout, chosen once from the camera's media subtype, decides which of the
 * three ways is taken. All device access goes through a V4l2Io, and the state object owns the
 * descriptor, mappings and codec objects, so a failed opening is undone by destroying it.
 */
#include "kiv/capture/v4l2_camera_capture.hpp"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "kiv/foundation/fourcc.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace kiv::capture {
namespace {

using foundation::Error;
using foundation::fourCharCode;

std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

// The scaler's layout of a raw camera format.
AVPixelFormat rawFormatOf(uint32_t mediaSubtype) {
    if (mediaSubtype == fourCharCode("YUYV")) return AV_PIX_FMT_YUYV422;
    if (mediaSubtype == fourCharCode("UYVY")) return AV_PIX_FMT_UYVY422;
    if (mediaSubtype == fourCharCode("YU12")) return AV_PIX_FMT_YUV420P;
    if (mediaSubtype == fourCharCode("NV12")) return AV_PIX_FMT_NV12;
    // BGR4 and the JPEG subtypes end up here as well, so callers have to tell those apart
    // themselves.
    return AV_PIX_FMT_NONE;
}

// yuv420v and yuv420f are both laid out as NV12. They differ in value range, which scalerFrom sets
// separately.
AVPixelFormat recordedFormatOf(media::PixelFormat layout) {
    return layout == media::PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
}

// The frame duration as the fraction V4L2 takes: whole rates exactly, others to the microsecond.
v4l2_fract intervalOf(double frameDuration) {
    // The duration must be above zero; open() puts 1/30 in place of anything else. For example,
    // 1/30 s gives a rate of 30 and the fraction 1/30, while 1001/30000 s gives about 29.97, which
    // is not whole, and becomes 33367/1000000.
    const double rate = 1.0 / frameDuration;
    if (std::abs(rate - std::round(rate)) < 1e-6) return {1, uint32_t(std::lround(rate))};
    return {uint32_t(std::lround(frameDuration * 1e6)), 1000000};
}

// Bytes a pixel takes in the first plane of a raw camera format; 0 for JPEG.
uint32_t bytesPerPixelOf(uint32_t mediaSubtype) {
    // BGR4 has no entry in rawFormatOf, so it is answered first. For planar formats the first
    // plane is luma at one byte a pixel: a row of 1280 pixels takes 1280 bytes in NV12, 2560 in
    // YUYV and 5120 in BGR4.
    if (mediaSubtype == fourCharCode("BGR4")) return 4;
    const AVPixelFormat raw = rawFormatOf(mediaSubtype);
    if (raw == AV_PIX_FMT_YUYV422 || raw == AV_PIX_FMT_UYVY422) return 2;
    return raw == AV_PIX_FMT_NONE ? 0 : 1;
}

struct FreeScaler {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct FreeDecoder {
    // The FFmpeg call takes the address of a pointer and sets it to null. Here that is the
    // parameter, not the owner's pointer. The two deleters below work the same way.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FreeFrame {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct FreePacket {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

std::optional<V4l2RecordedLayout> v4l2RecordedLayout(uint32_t mediaSubtype) {
    // NV12 has to be tested before rawFormatOf, which knows it too and would send it through the
    // scaler instead of a plain copy.
    if (mediaSubtype == fourCharCode("NV12")) return V4l2RecordedLayout{media::PixelFormat::yuv420v, V4l2Conversion::copy};
    if (mediaSubtype == fourCharCode("BGR4")) return V4l2RecordedLayout{media::PixelFormat::bgra, V4l2Conversion::copy};
    if (rawFormatOf(mediaSubtype) != AV_PIX_FMT_NONE)
        return V4l2RecordedLayout{media::PixelFormat::yuv420v, V4l2Conversion::convert};
    if (mediaSubtype == fourCharCode("MJPG") || mediaSubtype == fourCharCode("JPEG"))
        return V4l2RecordedLayout{media::PixelFormat::yuv420f, V4l2Conversion::decode};
    return std::nullopt;
}

foundation::Status checkV4l2Camera(V4l2Io& io, const std::filesystem::path& node) {
    // Uses a descriptor of its own and closes it before judging the answer, so every return leaves
    // the node closed. The camera is opened again for recording.
    const int fd = io.open(node);
    if (fd < 0) return Error{"The camera " + node.string() + " cannot be opened: " + reasonOf(errno) + "."};
    v4l2_capability capability{};
    const bool queried = io.ioctl(fd, VIDIOC_QUERYCAP, &capability) >= 0;
    io.close(fd);
    // With V4L2_CAP_DEVICE_CAPS set, `capabilities` covers the whole physical device and
    // `device_caps` just this node. One camera may have several nodes, so the node's own flags
    // decide when they are given.
    const uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    if (!queried || !(caps & V4L2_CAP_VIDEO_CAPTURE))
        return Error{node.string() + " is not a camera: it captures no video."};
    if (!(caps & V4L2_CAP_STREAMING))
        return Error{"The camera " + node.string() + " cannot stream its pictures."};
    return {};
}

// Everything one open camera owns. `fd` is -1 until the node is open, and the destructor does
// nothing in that case. open() fills the fields step by step, so its early returns rely on the
// destructor coping with a half-built state.
struct V4l2CameraCapture::State {
    std::shared_ptr<V4l2Io> io;
    int fd = -1;
    CameraFormat format;
    V4l2RecordedLayout recorded{media::PixelFormat::yuv420v, V4l2Conversion::copy};
    uint32_t bytesPerLine = 0;
    struct Mapping {
        void* address = MAP_FAILED;
        size_t length = 0;
    };
    std::vector<Mapping> buffers;
    bool streaming = false;
    std::optional<media::PixelBufferPool> pool;
    std::unique_ptr<SwsContext, FreeScaler> scaler;
    AVPixelFormat scalerSource = AV_PIX_FMT_NONE;
    std::unique_ptr<AVCodecContext, FreeDecoder> decoder;
    std::unique_ptr<AVFrame, FreeFrame> decoded;
    std::unique_ptr<AVPacket, FreePacket> packet;

    ~State() {
        if (fd < 0) return;
        // The stream stops before the buffers are unmapped, so the driver is no longer filling
        // them, and the descriptor is closed last because stopping needs it.
        if (streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            io->ioctl(fd, VIDIOC_STREAMOFF, &type);
        }
        for (const auto& buffer : buffers) {
            if (buffer.address != MAP_FAILED) io->unmap(buffer.address, buffer.length);
        }
        io->close(fd);
    }

    // False means the request failed. `errno` is left as the call set it, and callers read it for
    // their messages.
    bool request(unsigned long code, void* argument) { return io->ioctl(fd, code, argument) >= 0; }

    // The scaler from `source` to the recorded layout, made again when the source changes (a JPEG
    // camera may switch its sampling).
    SwsContext* scalerFrom(AVPixelFormat source, bool fullRange) {
        // The range is not part of this check. That holds because a capture keeps one conversion
        // for its lifetime: convert() passes false and decode() passes true. After a failed
        // creation the scaler is null, so the next picture tries again.
        if (scaler && scalerSource == source) return scaler.get();
        const int width = format.width, height = format.height;
        scaler.reset(sws_getContext(width, height, source, width, height, recordedFormatOf(recorded.layout),
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
        scalerSource = source;
        if (scaler) {
            // Both sides get the same coefficients and range, so only the pixel layout changes.
            // Brightness 0 and the two values of 1 << 16, which is 1.0 in 16.16 fixed point, leave
            // the picture's contrast and saturation alone.
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
            // The range stays as the camera gives it; the recorded layout says which it is.
            sws_setColorspaceDetails(scaler.get(), coefficients, fullRange ? 1 : 0, coefficients, fullRange ? 1 : 0,
                                     0, 1 << 16, 1 << 16);
        }
        return scaler.get();
    }

    // Sets `filled` when `out` holds the picture; a short or damaged picture leaves it unset.
    foundation::Status convert(const uint8_t* data, size_t size, media::PixelBuffer& out, bool& filled) {
        filled = false;
        const int height = format.height;
        // The scaler reads up to four planes, so entries that the layout does not use stay null
        // and zero.
        uint8_t* target[4] = {};
        int targetStride[4] = {};
        for (size_t plane = 0; plane < out.planeCount(); ++plane) {
            target[plane] = out.baseAddress(plane);
            targetStride[plane] = int(out.bytesPerRow(plane));
        }
        if (recorded.conversion == V4l2Conversion::decode) return decode(data, size, target, targetStride, filled);

        const AVPixelFormat source =
            recorded.layout == media::PixelFormat::bgra ? AV_PIX_FMT_BGRA : rawFormatOf(format.mediaSubtype);
        const uint8_t* planes[4] = {};
        int strides[4] = {};
        // Planes are found by the driver's row length, which may exceed the pixels' own bytes. For
        // NV12 at 1280x720 with rows of 1280 bytes, chroma starts at 921600 and adds 1280 * 360 =
        // 460800, so 1382400 bytes are needed. Chroma rows round up, so an odd height keeps its
        // last one.
        const size_t stride = bytesPerLine;
        const size_t rows = size_t(height);
        size_t needed = stride * rows;
        planes[0] = data;
        strides[0] = int(stride);
        if (source == AV_PIX_FMT_NV12) {
            planes[1] = data + stride * rows;
            strides[1] = int(stride);
            needed += stride * ((rows + 1) / 2);
        } else if (source == AV_PIX_FMT_YUV420P) {
            const size_t chromaStride = stride / 2, chromaRows = (rows + 1) / 2;
            planes[1] = data + stride * rows;
            planes[2] = planes[1] + chromaStride * chromaRows;
            strides[1] = strides[2] = int(chromaStride);
            needed += 2 * chromaStride * chromaRows;
        }
        // A short picture (a driver that lost part of it) is dropped rather than read past its end.
        if (size < needed) return {};
        // Copied row by row, because the camera's rows and the pixel buffer's rows may be padded
        // differently. `bytes` counts the pixels alone: four bytes each for BGRA, one for luma,
        // and two for each chroma pair in the second NV12 plane.
        if (recorded.conversion == V4l2Conversion::copy) {
            for (size_t plane = 0; plane < out.planeCount(); ++plane) {
                const media::PlaneLayout& layout = out.plane(plane);
                const size_t bytes = size_t(layout.width) * (out.pixelFormat() == media::PixelFormat::bgra ? 4 : plane == 0 ? 1 : 2);
                for (int32_t y = 0; y < layout.height; ++y) {
                    std::memcpy(target[plane] + size_t(y) * size_t(targetStride[plane]),
                                planes[plane] + size_t(y) * size_t(strides[plane]), bytes);
                }
            }
            filled = true;
            return {};
        }
        SwsContext* context = scalerFrom(source, false);
        // sws_scale returns the number of rows written, so anything but the full height counts as
        // a failure.
        if (!context || sws_scale(context, planes, strides, 0, height, target, targetStride) != height)
            return Error{"The camera's pictures cannot be converted."};
        filled = true;
        return {};
    }

    // Unlike a damaged picture, a decoder or scaler that cannot be made is returned as an error,
    // which ends up with the caller of next().
    foundation::Status decode(const uint8_t* data, size_t size, uint8_t* const target[4], const int targetStride[4],
                              bool& filled) {
        // Made with the first JPEG picture, so cameras that deliver raw pictures do not open a
        // decoder.
        if (!decoder) {
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
            if (!codec) return Error{"The camera's JPEG pictures cannot be decoded on this machine."};
            decoder.reset(avcodec_alloc_context3(codec));
            decoded.reset(av_frame_alloc());
            packet.reset(av_packet_alloc());
            if (!decoder || !decoded || !packet || avcodec_open2(decoder.get(), codec, nullptr) < 0) {
                // `decoder` doubles as the sign that all three objects are ready. Clearing it
                // keeps a later call from using a decoder that was not opened.
                decoder.reset();
                return Error{"The camera's JPEG pictures cannot be decoded on this machine."};
            }
        }
        packet->data = const_cast<uint8_t*>(data);
        packet->size = int(size);
        const int sent = avcodec_send_packet(decoder.get(), packet.get());
        // The packet is kept for the next picture, while `data` points into a mapped buffer that
        // soon goes back to the driver, so the pointer does not stay behind.
        packet->data = nullptr;
        packet->size = 0;
        // A damaged picture is dropped; the camera goes on.
        if (sent < 0 || avcodec_receive_frame(decoder.get(), decoded.get()) < 0) return {};
        // The target has the size of the chosen format and the scaler is built for that size, so a
        // picture of other dimensions is dropped with `filled` still false.
        const bool matches = decoded->width == format.width && decoded->height == format.height;
        if (matches) {
            const auto source = AVPixelFormat(decoded->format);
            SwsContext* context = scalerFrom(source, true);
            if (!context) return Error{"The camera's pictures cannot be converted."};
            filled = sws_scale(context, decoded->data, decoded->linesize, 0, format.height, target, targetStride) ==
                     format.height;
        }
        av_frame_unref(decoded.get());
        return {};
    }
};

V4l2CameraCapture::V4l2CameraCapture(std::unique_ptr<State> state) : state_(std::move(state)) {}
V4l2CameraCapture::~V4l2CameraCapture() = default;

const CameraFormat& V4l2CameraCapture::format() const {
    return state_->format;
}

foundation::Result<std::unique_ptr<V4l2CameraCapture>> V4l2CameraCapture::open(std::shared_ptr<V4l2Io> io,
                                                                             const std::filesystem::path& node,
                                                                             const CameraFormat& format,
                                                                             double frameDuration) {
    const auto recorded = v4l2RecordedLayout(format.mediaSubtype);
    if (!recorded || format.width <= 0 || format.height <= 0)
        return Error{"The camera's format " + foundation::fourCharCodeText(format.mediaSubtype) + " cannot be recorded."};
    // Runs while `io` is still held here; it is moved into the state further down.
    if (auto checked = checkV4l2Camera(*io, node); !checked) return checked.error();
    auto state = std::make_unique<State>();
    state->io = std::move(io);
    state->format = format;
    state->recorded = *recorded;
    state->fd = state->io->open(node);
    if (state->fd < 0) return Error{"The camera " + node.string() + " cannot be opened: " + reasonOf(errno) + "."};

    v4l2_format wanted{};
    wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The media subtype is the V4L2 code with its bytes reversed, and so back.
    wanted.fmt.pix.pixelformat = v4l2MediaSubtype(format.mediaSubtype);
    wanted.fmt.pix.width = uint32_t(format.width);
    wanted.fmt.pix.height = uint32_t(format.height);
    wanted.fmt.pix.field = V4L2_FIELD_ANY;
    if (!state->request(VIDIOC_S_FMT, &wanted)) {
        const std::string reason = reasonOf(errno);
        return Error{errno == EBUSY ? "The camera is in use by another program."
                                    : "The camera cannot be set to its format: " + reason + "."};
    }
    // A driver may accept the request yet change it to the nearest format it supports, writing the
    // result back into `wanted`. Going on with another size or subtype would make the row and
    // plane arithmetic wrong.
    if (wanted.fmt.pix.pixelformat != v4l2MediaSubtype(format.mediaSubtype) ||
        wanted.fmt.pix.width != uint32_t(format.width) || wanted.fmt.pix.height != uint32_t(format.height))
        return Error{"The camera does not deliver the chosen format."};
    // Raw rows hold at least their pixels; JPEG pictures have no rows.
    const uint32_t minimumLine = uint32_t(format.width) * bytesPerPixelOf(format.mediaSubtype);
    // For YUYV at 1280 pixels the minimum is 2560, so a driver that reports 0 still gets 2560, and
    // one that pads its rows to 2624 keeps 2624. For JPEG the minimum is 0.
    state->bytesPerLine = std::max(wanted.fmt.pix.bytesperline, minimumLine);

    // A driver that keeps its own rate records at that rate; the frame times say so.
    v4l2_streamparm rate{};
    rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rate.parm.capture.timeperframe = intervalOf(frameDuration > 0 ? frameDuration : 1.0 / 30);
    state->request(VIDIOC_S_PARM, &rate);

    v4l2_requestbuffers buffers{};
    buffers.count = 4;
    buffers.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffers.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another number of buffers than asked for and writes it into `count`,
    // which the loop below follows.
    if (!state->request(VIDIOC_REQBUFS, &buffers) || buffers.count == 0)
        return Error{"The camera cannot stream its pictures: " + reasonOf(errno) + "."};
    for (uint32_t index = 0; index < buffers.count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (!state->request(VIDIOC_QUERYBUF, &buffer))
            return Error{"The camera cannot stream its pictures: " + reasonOf(errno) + "."};
        State::Mapping mapping{state->io->map(state->fd, buffer.length, buffer.m.offset), buffer.length};
        if (mapping.address == MAP_FAILED)
            return Error{"The camera's pictures cannot be mapped: " + reasonOf(errno) + "."};
        // Recorded as soon as it is mapped, so the destructor unmaps it if a later step fails. The
        // position in the vector equals the driver's buffer index, which next() relies on.
        state->buffers.push_back(mapping);
        // Each buffer is handed to the driver before streaming starts, so it has somewhere to put
        // the first pictures.
        if (!state->request(VIDIOC_QBUF, &buffer))
            return Error{"The camera cannot stream its pictures: " + reasonOf(errno) + "."};
    }
    auto pool = media::PixelBufferPool::create({format.width, format.height, recorded->layout, 12});
    if (!pool) return pool.error();
    state->pool.emplace(std::move(*pool));
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!state->request(VIDIOC_STREAMON, &type))
        return Error{"The camera did not start streaming: " + reasonOf(errno) + "."};
    // Set after the driver has accepted the start, so the destructor sends a stop just for a
    // stream that runs.
    state->streaming = true;
    return std::unique_ptr<V4l2CameraCapture>(new V4l2CameraCapture(std::move(state)));
}

// Waits for at most one picture. Success with `picture` empty means there is nothing to record
// this time: the wait ran out, or the picture was damaged, short or without a free pixel buffer.
// The caller can simply call again. An error means that the camera is gone or its pictures cannot
// be converted.
foundation::Status V4l2CameraCapture::next(int timeoutMilliseconds, std::optional<V4l2Picture>& picture) {
    picture.reset();
    State& state = *state_;
    static const Error gone{"The camera stopped delivering pictures: it was unplugged or failed."};
    const int ready = state.io->poll(state.fd, POLLIN, timeoutMilliseconds);
    if (ready < 0) return gone;
    if (ready == 0) return {};
    // `ready` holds the returned event bits here. The failure bits win even when POLLIN is set
    // along with them.
    if (ready & (POLLERR | POLLHUP | POLLNVAL)) return gone;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (!state.request(VIDIOC_DQBUF, &buffer)) {
        // With a non-blocking descriptor this means that no filled buffer was there after all,
        // which is no failure.
        if (errno == EAGAIN) return {};
        return gone;
    }
    // The index comes from the driver, so it is checked before it selects a mapping.
    if (buffer.index >= state.buffers.size()) return gone;
    std::optional<media::PixelBuffer> out;
    foundation::Status converted;
    // A buffer that the driver marks as damaged is not converted, but it still goes through the
    // requeue below.
    if (!(buffer.flags & V4L2_BUF_FLAG_ERROR)) {
        // Every recorded picture still in use downstream: this one is dropped.
        if (auto made = state.pool->makeBuffer()) {
            const auto& mapping = state.buffers[buffer.index];
            bool filled = false;
            // `bytesused` is the driver's count of the bytes it filled. Limiting it to the mapped
            // length keeps the conversion from reading beyond the mapping.
            converted = state.convert(static_cast<const uint8_t*>(mapping.address),
                                      std::min<size_t>(buffer.bytesused, mapping.length), *made, filled);
            if (converted && filled) out.emplace(std::move(*made));
        }
    }
    // Done before any result is looked at, since a buffer that is not given back is lost to the
    // stream, and after enough dropped pictures the driver would have none left to fill. It must
    // follow the conversion, which reads the buffer's memory.
    const bool requeued = state.request(VIDIOC_QBUF, &buffer);
    if (!converted) return converted.error();
    if (!requeued) return gone;
    if (!out) return {};
    std::optional<foundation::MediaTime> hostTime;
    // A time is passed on just when the driver stamped it with the monotonic clock; otherwise
    // `hostTime` stays empty. A stamp of 12 s and 500000 µs becomes 12500000 over 1000000.
    if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        hostTime = foundation::MediaTime::make(
            int64_t(buffer.timestamp.tv_sec) * 1000000 + int64_t(buffer.timestamp.tv_usec), 1000000);
    }
    picture.emplace(V4l2Picture{std::move(*out), hostTime});
    return {};
}

}  // namespace kiv::capture
