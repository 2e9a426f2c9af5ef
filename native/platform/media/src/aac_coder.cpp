/*
 * Turns interleaved float sound into AAC units in memory. open() sets up the encoder and one
 * planar frame that is used over and over; code() spreads its input over that frame's planes and
 * sends the frame whenever it is full, so a remainder waits for the next call. finish() sends that
 * remainder as a shorter frame and drains the encoder, after which code() takes no more sound. The
 * calls share one State without a lock, so they must not overlap on the same coder.
 */
#include "kiv/media/aac_coder.hpp"

#include <algorithm>
#include <string>

#include "movie_writer_tracks.hpp"

namespace kiv::media {

using foundation::Error;
using foundation::Result;
using foundation::Status;

// The coder and the one frame it is fed through, filled a piece at a time and sent when whole.
struct AacCoder::State {
    ffmpeg::CodecContextPtr encoder;
    ffmpeg::FramePtr frame;
    ffmpeg::PacketPtr packet;
    std::vector<uint8_t> specificConfig;
    int32_t channels = 0;
    int frameSize = 0;
    int filled = 0;    // frames waiting in the frame
    // Doubles as the timestamp of the next frame, since the encoder's time base is one sample.
    int64_t sent = 0;  // frames handed to the coder
    bool finished = false;

    // Sends the frame with its `filled` frames (nothing: the end) and keeps what the coder gives out.
    Status send(bool end, std::vector<AacUnit>& units) {
        const auto keep = [&units](AVPacket* coded) {
            AacUnit unit;
            unit.position = coded->pts;
            // The bytes are copied because the same packet is used again for the next unit.
            unit.data.assign(coded->data, coded->data + coded->size);
            units.push_back(std::move(unit));
            av_packet_unref(coded);
            return true;
        };
        const AVFrame* input = nullptr;
        if (!end) {
            // Only finish() can send fewer than frameSize here. Frames of 1024, 1024 and 300 get
            // the stamps 0, 1024 and 2048, and leave `sent` at 2348.
            frame->nb_samples = filled;
            frame->pts = sent;
            sent += filled;
            filled = 0;
            input = frame.get();
        }
        if (const int status = detail::encodeAndDrain(encoder.get(), input, packet.get(), keep); status < 0)
            return Error{
                std::string(end ? "The sound encoder failed at the end: " : "The sound encoder failed: ") +
                ffmpeg::errorText(status) + "."};
        return {};
    }
};

AacCoder::AacCoder(std::unique_ptr<State> state) : state_(std::move(state)) {}

AacCoder::~AacCoder() = default;

Result<std::unique_ptr<AacCoder>> AacCoder::open(int32_t sampleRate, int32_t channels, int64_t bitRate) {
    if (channels < 1 || channels > 8 || sampleRate <= 0)
        return Error{"The sound to code as AAC does not fit its settings."};
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return Error{"This system has no aac sound encoder."};
    auto state = std::make_unique<State>();
    state->encoder.reset(avcodec_alloc_context3(codec));
    state->frame = ffmpeg::makeFrame();
    state->packet = ffmpeg::makePacket();
    if (!state->encoder || !state->frame || !state->packet)
        return Error{"There is no memory for the sound encoder."};
    AVCodecContext* c = state->encoder.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = sampleRate;
    c->time_base = AVRational{1, sampleRate};
    ffmpeg::setDefaultChannelLayout(c, channels);
    // Zero or a negative rate leaves the encoder's own default in place.
    if (bitRate > 0) c->bit_rate = bitRate;
    // The units join a movie's track, whose sample description carries the configuration.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int status = ffmpeg::openCodec(c, codec, nullptr, ffmpeg::kEncodeWorkerName); status < 0)
        return Error{"The aac encoder refused the sound settings: " + ffmpeg::errorText(status) + "."};
    // The encoder fills its extradata while opening, so it can be copied only from here on.
    if (c->extradata && c->extradata_size > 0)
        state->specificConfig.assign(c->extradata, c->extradata + c->extradata_size);
    state->channels = channels;
    // An encoder that names no frame size reports 0, with which the loop in code() would never
    // advance.
    state->frameSize = c->frame_size > 0 ? c->frame_size : 1024;
    AVFrame* frame = state->frame.get();
    // The buffer is allocated from the sample count, format and layout, so they are set first.
    frame->nb_samples = state->frameSize;
    frame->format = c->sample_fmt;
    frame->sample_rate = sampleRate;
    ffmpeg::setDefaultChannelLayout(frame, channels);
    if (av_frame_get_buffer(frame, 0) < 0) return Error{"There is no memory for the sound being coded."};
    return std::unique_ptr<AacCoder>(new AacCoder(std::move(state)));
}

const std::vector<uint8_t>& AacCoder::specificConfig() const {
    return state_->specificConfig;
}

Status AacCoder::code(std::span<const float> interleaved, int64_t frames, std::vector<AacUnit>& units) {
    State& s = *state_;
    const auto channels = size_t(s.channels);
    if (s.finished) return Error{"The AAC coder was drained already."};
    // `frames` counts samples per channel; anything in the span beyond them is ignored.
    if (frames < 0 || interleaved.size() < size_t(frames) * channels)
        return Error{"The sound to code as AAC does not fit its settings."};
    for (int64_t at = 0; at < frames;) {
        // The coder holds on to no frame once its units are drained, so the frame's buffer is its own
        // again; should it not be, it is copied first.
        if (s.filled == 0 && av_frame_make_writable(s.frame.get()) < 0)
            return Error{"There is no memory for the sound being coded."};
        // With 1000 of 1024 filled and 100 frames given, the first pass takes 24 and sends the
        // frame, and the second leaves 76 waiting.
        const int count = int(std::min<int64_t>(s.frameSize - s.filled, frames - at));
        for (size_t ch = 0; ch < channels; ++ch) {
            auto* plane = reinterpret_cast<float*>(s.frame->extended_data[ch]) + s.filled;
            for (int i = 0; i < count; ++i) plane[i] = interleaved[size_t(at + i) * channels + ch];
        }
        s.filled += count;
        at += count;
        if (s.filled == s.frameSize) {
            if (auto sent = s.send(false, units); !sent) return sent;
        }
    }
    return {};
}

Status AacCoder::finish(std::vector<AacUnit>& units) {
    State& s = *state_;
    if (s.finished) return {};
    // Set before anything is sent, so a repeated call adds no units, even after a failure.
    s.finished = true;
    if (s.filled > 0) {
        if (auto sent = s.send(false, units); !sent) return sent;
    }
    // The end is sent even when no sound waits, as the encoder may still hold back units.
    return s.send(true, units);
}

}  // namespace kiv::media
