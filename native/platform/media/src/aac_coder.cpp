#include "kiv/media/aac_coder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "movie_writer_tracks.hpp"

namespace kiv::media {

using foundation::Error;
using foundation::Result;

Result<AacStretch> codeAac(std::span<const float> interleaved, int64_t frames, int32_t sampleRate,
                           int32_t channels, int64_t bitRate) {
    if (channels < 1 || channels > 8 || sampleRate <= 0 || frames < 0 ||
        interleaved.size() < size_t(frames) * size_t(channels))
        return Error{"The sound to code as AAC does not fit its settings."};
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return Error{"This system has no aac sound encoder."};
    ffmpeg::CodecContextPtr encoder(avcodec_alloc_context3(codec));
    ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    if (!encoder || !frame || !packet) return Error{"There is no memory for the sound encoder."};
    AVCodecContext* c = encoder.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = sampleRate;
    c->time_base = AVRational{1, sampleRate};
    ffmpeg::setDefaultChannelLayout(c, channels);
    if (bitRate > 0) c->bit_rate = bitRate;
    // The units join a movie's track, whose sample description carries the configuration.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int status = ffmpeg::openCodec(c, codec, nullptr, ffmpeg::kEncodeWorkerName); status < 0)
        return Error{"The aac encoder refused the sound settings: " + ffmpeg::errorText(status) + "."};

    AacStretch stretch;
    if (c->extradata && c->extradata_size > 0)
        stretch.specificConfig.assign(c->extradata, c->extradata + c->extradata_size);
    const auto keep = [&stretch](AVPacket* coded) {
        AacUnit unit;
        unit.position = coded->pts;
        unit.data.assign(coded->data, coded->data + coded->size);
        stretch.units.push_back(std::move(unit));
        av_packet_unref(coded);
        return true;
    };
    const int size = c->frame_size > 0 ? c->frame_size : 1024;
    for (int64_t at = 0; at < frames; at += size) {
        const int count = int(std::min<int64_t>(size, frames - at));
        av_frame_unref(frame.get());
        frame->nb_samples = count;
        frame->format = c->sample_fmt;
        frame->sample_rate = sampleRate;
        ffmpeg::setDefaultChannelLayout(frame.get(), channels);
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            return Error{"There is no memory for the sound being coded."};
        for (int ch = 0; ch < channels; ++ch) {
            auto* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (int i = 0; i < count; ++i)
                plane[i] = interleaved[size_t(at + i) * size_t(channels) + size_t(ch)];
        }
        frame->pts = at;
        if (const int status = detail::encodeAndDrain(c, frame.get(), packet.get(), keep); status < 0)
            return Error{"The sound encoder failed: " + ffmpeg::errorText(status) + "."};
    }
    if (const int status = detail::encodeAndDrain(c, nullptr, packet.get(), keep); status < 0)
        return Error{"The sound encoder failed at the end: " + ffmpeg::errorText(status) + "."};
    return stretch;
}

}  // namespace kiv::media
