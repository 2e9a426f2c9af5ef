#include "kiv/media/aac_file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "ffmpeg.hpp"
#include "file_io.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/media/audio_timeline.hpp"
#include "kiv/media/iso_bmff.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace kiv::media {

namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;

constexpr int kFrameSize = 1024;          // frames the encoder takes at a time
constexpr double kReadyLimitSeconds = 2;  // queued sound above which the writer is not ready
constexpr double kQueueLimitSeconds = 8;  // queued sound above which append() waits

std::mutex writerFaultsMutex;
AacFileWriterFaults currentWriterFaults;

// A buffer on its way to the writing thread, already turned into interleaved floats.
struct QueuedSound {
    std::vector<float> samples;
    int channels = 0;
    double rate = 0;
    MediaTime start;
    int64_t frames = 0;
};

}  // namespace

void setAacFileWriterFaults(AacFileWriterFaults faults) {
    const std::lock_guard lock(writerFaultsMutex);
    currentWriterFaults = faults;
}

AacFileWriterFaults aacFileWriterFaults() {
    const std::lock_guard lock(writerFaultsMutex);
    return currentWriterFaults;
}

ScopedAacFileWriterFaults::ScopedAacFileWriterFaults(AacFileWriterFaults faults)
    : previous_(aacFileWriterFaults()) {
    setAacFileWriterFaults(faults);
}

ScopedAacFileWriterFaults::~ScopedAacFileWriterFaults() {
    setAacFileWriterFaults(previous_);
}

// What only the writing thread touches once it runs: the encoder, the muxer and the timeline.
struct AacEncoding {
    std::filesystem::path file;
    AacFileSettings settings;
    ffmpeg::OutputFormatContextPtr muxer;
    foundation::UniqueFd fd;             // the file, written through this descriptor only
    std::unique_ptr<detail::FileIo> io;  // the muxer's pb while it writes
    ffmpeg::CodecContextPtr encoder;
    ffmpeg::AudioFifoPtr fifo;  // planar floats at the file's rate and channels
    ffmpeg::FramePtr frame;
    ffmpeg::PacketPtr packet;
    AVStream* stream = nullptr;

    // The converter of the current input format, and the timeline counted in its frames.
    ffmpeg::ResamplerPtr resampler;
    int inChannels = 0;
    double inRate = 0;
    std::optional<MediaTime> origin;  // the first buffer's stamp: the file's time zero
    int64_t writtenEnd = 0;           // input frames placed on the timeline so far
    int64_t fileFrames = 0;           // frames (at the file's rate) converted so far
    int64_t encodedFrames = 0;        // frames handed to the encoder
    bool fileFailed = false;          // the file could not be written on
    bool headerWritten = false;       // a file in fragments has its header on disk

    // A failure of the file itself, named by the file's name: the caller's, never a hidden one.
    Error fileError(const char* what, int status) const {
        return Error{"The AAC file " + file.filename().string() + " cannot be " + what + ": " +
                     ffmpeg::errorText(status) + "."};
    }

    std::optional<Error> open() {
        AVFormatContext* rawMuxer = nullptr;
        // The m4a flavour of the QuickTime muxer.
        if (avformat_alloc_output_context2(&rawMuxer, nullptr, "ipod", file.c_str()) < 0 || !rawMuxer)
            return Error{"The AAC file cannot be set up."};
        muxer.reset(rawMuxer);
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return Error{"No AAC encoder is available."};
        encoder.reset(avcodec_alloc_context3(codec));
        if (!encoder) return Error{"The AAC encoder cannot be set up."};
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = settings.sampleRate;
        encoder->bit_rate = settings.bitRate;
        encoder->time_base = AVRational{1, settings.sampleRate};
        ffmpeg::setDefaultChannelLayout(encoder.get(), settings.channels);
        if (muxer->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int opened = ffmpeg::openCodec(encoder.get(), codec, nullptr, ffmpeg::kEncodeWorkerName);
            opened < 0)
            return Error{"The AAC encoder refused the settings: " + ffmpeg::errorText(opened) + "."};
        stream = avformat_new_stream(muxer.get(), nullptr);
        if (!stream || avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0)
            return Error{"The AAC file cannot be set up."};
        stream->time_base = encoder->time_base;
        foundation::MadeFile made = foundation::openFileToWrite(file);
        if (made) {
            fd = std::move(made).value();
            io = detail::FileIo::make(fd.get(), true);
        }
        if (!made || !io) {
            const int error = made ? ENOMEM : made.error();
            return Error{"The file " + file.filename().string() +
                         " cannot be created: " + ffmpeg::errorText(AVERROR(error)) + "."};
        }
        io->serveReopens(muxer.get());
        muxer->pb = io->context();
        AVDictionary* rawOptions = nullptr;
        if (settings.fragmentSeconds > 0) {
            // The header waits for the first fragment, so that it carries the encoder's priming.
            av_dict_set(&rawOptions, "movflags", "+empty_moov+delay_moov", 0);
            av_dict_set_int(&rawOptions, "frag_duration", int64_t(settings.fragmentSeconds * 1e6), 0);
            muxer->flush_packets = 1;
        }
        const int written = avformat_write_header(muxer.get(), &rawOptions);
        av_dict_free(&rawOptions);
        if (written < 0) return fileError("started", written);
        fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, settings.channels, 4 * kFrameSize));
        frame = ffmpeg::makeFrame();
        packet = ffmpeg::makePacket();
        if (!fifo || !frame || !packet) return Error{"The AAC file cannot be set up: out of memory."};
        return std::nullopt;
    }

    // Drops the muxer's hold on the file and closes it (without completing it).
    void close() {
        if (muxer) muxer->pb = nullptr;
        io.reset();
        fd.reset();
    }

    std::optional<Error> write(const QueuedSound& sound) {
        if (!origin) origin = sound.start;
        if (!resampler || sound.channels != inChannels || sound.rate != inRate) {
            if (auto changed = changeInput(sound.channels, sound.rate)) return changed;
        }
        const MediaTime offset = sound.start - *origin;
        const int64_t start = offset.isNumeric() ? std::llround(offset.seconds() * inRate) : writtenEnd;
        const AudioTimelineStep step = placeOnTimeline(writtenEnd, start, sound.frames);
        if (step.silenceFrames > 0) {
            const std::vector<float> silence(size_t(std::min<int64_t>(step.silenceFrames, 4096)) *
                                             size_t(inChannels));
            for (int64_t left = step.silenceFrames; left > 0;) {
                const int64_t count = std::min<int64_t>(left, 4096);
                if (auto failed = convert(silence.data(), int(count))) return failed;
                left -= count;
            }
        }
        const int64_t kept = sound.frames - step.dropFrames;
        if (kept > 0) {
            const float* from = sound.samples.data() + size_t(step.dropFrames) * size_t(inChannels);
            for (int64_t done = 0; done < kept;) {
                const int64_t count = std::min<int64_t>(kept - done, 1 << 16);
                if (auto failed = convert(from + size_t(done) * size_t(inChannels), int(count)))
                    return failed;
                done += count;
            }
        }
        writtenEnd += step.silenceFrames + std::max<int64_t>(kept, 0);
        return encodeWhole(false);
    }

    std::optional<Error> changeInput(int channels, double rate) {
        if (resampler) {
            if (auto flushed = convert(nullptr, 0)) return flushed;
        }
        ffmpeg::FramePtr description = ffmpeg::makeFrame();
        if (!description) return Error{"The sound cannot be converted: out of memory."};
        description->format = AV_SAMPLE_FMT_FLT;
        description->sample_rate = int(std::lround(rate));
        ffmpeg::setDefaultChannelLayout(description.get(), channels);
        resampler = ffmpeg::makeAudioResampler(description.get(), settings.channels, AV_SAMPLE_FMT_FLTP,
                                               settings.sampleRate);
        if (!resampler)
            return Error{"Sound of " + std::to_string(channels) + " channels at " +
                         std::to_string(description->sample_rate) + " Hz cannot be converted."};
        if (channels == 1 && settings.channels == 2) {
            // The default remix lowers mono by 3 dB on each side; it is copied to both unchanged.
            swr_close(resampler.get());
            const std::array<double, 2> matrix{1.0, 1.0};
            if (swr_set_matrix(resampler.get(), matrix.data(), 1) < 0 || swr_init(resampler.get()) < 0)
                return Error{"Mono sound cannot be converted to stereo."};
        }
        // The new input continues where the sound converted so far ends.
        if (inRate > 0) writtenEnd = std::llround(double(fileFrames) * rate / settings.sampleRate);
        inChannels = channels;
        inRate = rate;
        return std::nullopt;
    }

    // Converts `frames` interleaved frames into the fifo; null input flushes the converter.
    std::optional<Error> convert(const float* samples, int frames) {
        const int room = swr_get_out_samples(resampler.get(), frames) + 64;
        if (room < 0) return Error{"The sound cannot be converted."};
        if (av_audio_fifo_realloc(fifo.get(), av_audio_fifo_size(fifo.get()) + room) < 0)
            return Error{"The sound cannot be buffered: out of memory."};
        std::vector<std::vector<float>> planes(size_t(settings.channels), std::vector<float>(size_t(room)));
        std::vector<uint8_t*> out;
        for (auto& plane : planes) out.push_back(reinterpret_cast<uint8_t*>(plane.data()));
        const auto* in = reinterpret_cast<const uint8_t*>(samples);
        const int converted = swr_convert(resampler.get(), out.data(), room, samples ? &in : nullptr, frames);
        if (converted < 0)
            return Error{"The sound cannot be converted: " + ffmpeg::errorText(converted) + "."};
        if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(out.data()), converted) < converted)
            return Error{"The sound cannot be buffered: out of memory."};
        fileFrames += converted;
        return std::nullopt;
    }

    // Encodes whole 1024-frame frames from the fifo; at the end also the last, shorter one.
    std::optional<Error> encodeWhole(bool last) {
        while (av_audio_fifo_size(fifo.get()) >= kFrameSize || (last && av_audio_fifo_size(fifo.get()) > 0)) {
            const int count = std::min(av_audio_fifo_size(fifo.get()), kFrameSize);
            av_frame_unref(frame.get());
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = settings.sampleRate;
            frame->nb_samples = count;
            ffmpeg::setDefaultChannelLayout(frame.get(), settings.channels);
            if (av_frame_get_buffer(frame.get(), 0) < 0)
                return Error{"The sound cannot be buffered: out of memory."};
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), count) < count)
                return Error{"The sound cannot be buffered."};
            frame->pts = encodedFrames;
            encodedFrames += count;
            if (auto failed = send(frame.get())) return failed;
        }
        return std::nullopt;
    }

    std::optional<Error> send(const AVFrame* input) {
        if (const int sent = avcodec_send_frame(encoder.get(), input); sent < 0 && sent != AVERROR_EOF)
            return Error{"The sound cannot be encoded: " + ffmpeg::errorText(sent) + "."};
        for (;;) {
            const int received = avcodec_receive_packet(encoder.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return std::nullopt;
            if (received < 0)
                return Error{"The sound cannot be encoded: " + ffmpeg::errorText(received) + "."};
            ffmpeg::PacketUnref unref(packet.get());
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (const int written = av_write_frame(muxer.get(), packet.get()); written < 0) {
                fileFailed = true;
                return fileError("written", written);
            }
            // A file in fragments gets its header with the first packet (which carries the priming),
            // not with the first fragment: a disk that fills first would leave no header at all.
            if (settings.fragmentSeconds > 0 && !headerWritten) {
                headerWritten = true;
                if (const int flushed = av_write_frame(muxer.get(), nullptr); flushed < 0) {
                    fileFailed = true;
                    return fileError("written", flushed);
                }
            }
        }
    }

    std::optional<Error> complete() {
        if (resampler) {
            if (auto flushed = convert(nullptr, 0)) return flushed;
        }
        if (auto failed = encodeWhole(true)) return failed;
        if (auto failed = send(nullptr)) return failed;
        if (const int written = av_write_trailer(muxer.get()); written < 0) {
            fileFailed = true;
            return fileError("completed", written);
        }
        muxer->pb = nullptr;
        if (const int flushed = io->flush(); flushed < 0) {
            fileFailed = true;
            return fileError("written", flushed);
        }
        io.reset();
        if (settings.fragmentSeconds > 0) rewriteWhole();
        if (::close(fd.release()) != 0) return fileError("written", AVERROR(errno));
        return std::nullopt;
    }

    // Puts a complete file written in fragments into one piece, as a file written whole is: its
    // packets are copied unchanged under one index, whose edit takes the priming off the front and
    // ends with the last frame written. (Players take the priming of a file in fragments for sound,
    // and its last packet for a whole one.) The file in fragments stays when this cannot be done (a
    // full disk): it is complete, and it holds the same packets.
    void rewriteWhole() {
        foundation::HiddenPartialFile whole(file);
        if (copyPackets(fd.get(), file, whole.file(), encodedFrames)) (void)whole.commit();
    }

    // Copies the one sound stream of the file open at `from` (named `name`) into `to`, a new file, its
    // media ending at `end` (in samples).
    static bool copyPackets(int from, const std::filesystem::path& name, foundation::MadeFile to,
                            int64_t end) {
        const std::unique_ptr<detail::FileIo> in = detail::FileIo::make(from, false);
        AVFormatContext* rawInput = avformat_alloc_context();
        if (!in || !rawInput || !to) {
            avformat_free_context(rawInput);
            return false;
        }
        rawInput->pb = in->context();
        rawInput->flags |= AVFMT_FLAG_CUSTOM_IO;
        // A failed open frees the context.
        if (avformat_open_input(&rawInput, name.c_str(), nullptr, nullptr) < 0) return false;
        const ffmpeg::InputFormatContextPtr input(rawInput);
        if (avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams != 1) return false;
        const AVStream* source = input->streams[0];
        AVFormatContext* rawOutput = nullptr;
        if (avformat_alloc_output_context2(&rawOutput, nullptr, "ipod", name.c_str()) < 0 || !rawOutput)
            return false;
        const ffmpeg::OutputFormatContextPtr output(rawOutput);
        AVStream* target = avformat_new_stream(output.get(), nullptr);
        if (!target || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return false;
        target->codecpar->codec_tag = 0;
        const AVRational samples{1, source->codecpar->sample_rate};
        target->time_base = samples;
        const foundation::UniqueFd written = std::move(to).value();
        const std::unique_ptr<detail::FileIo> out = detail::FileIo::make(written.get(), true);
        if (!out) return false;
        out->serveReopens(output.get());
        output->pb = out->context();
        const ffmpeg::PacketPtr packet = ffmpeg::makePacket();
        const ffmpeg::PacketPtr held = ffmpeg::makePacket();  // written once the next one is read
        bool copied = packet && held && avformat_write_header(output.get(), nullptr) >= 0;
        bool holding = false;
        while (copied) {
            const int read = av_read_frame(input.get(), packet.get());
            if (read < 0) {
                copied = read == AVERROR_EOF;
                break;
            }
            av_packet_rescale_ts(packet.get(), source->time_base, samples);
            packet->stream_index = target->index;
            packet->pos = -1;
            if (holding) {
                held->duration = packet->dts - held->dts;
                copied = av_write_frame(output.get(), held.get()) >= 0;
                av_packet_unref(held.get());
            }
            av_packet_move_ref(held.get(), packet.get());
            holding = true;
        }
        if (copied && holding) {
            // The last packet lasts up to the last frame written, less than a whole packet.
            if (end > held->pts && end - held->pts < held->duration) held->duration = end - held->pts;
            copied = av_write_frame(output.get(), held.get()) >= 0;
        }
        av_packet_unref(held.get());
        copied = copied && av_write_trailer(output.get()) >= 0;
        output->pb = nullptr;
        return out->flush() == 0 && copied;
    }
};

struct AacFileWriter::State {
    std::filesystem::path file;
    AacFileSettings settings;
    AacEncoding encoding;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<QueuedSound> queue;
    double queuedSeconds = 0;
    // Set once the writing thread has ended and cleaned up: the file is complete, or gone.
    Status status = Status::writing;
    std::optional<Error> error;
    bool finishing = false;
    bool stopping = false;                  // cancel: drop what is queued and stop
    std::optional<Error> requestedFailure;  // a refusal on the caller's side
    bool ended = false;                     // the thread has stopped taking sound
    std::atomic<bool> keptFile = false;     // failed, and the file stays with what it holds

    std::mutex joinMutex;
    foundation::Worker worker;

    // Whether sound is still taken.
    bool accepting() const { return !ended && !finishing && !stopping && !requestedFailure; }

    // The writing thread. Something thrown on it (no memory, say) fails the file, so that nobody
    // is left waiting on a thread that is gone; the Worker logs what it was.
    void run() {
        try {
            writeQueued();
        } catch (...) {
            giveUpAfterThrow();
            throw;
        }
    }

    void writeQueued() {
        Status outcome = Status::writing;
        std::optional<Error> failure;
        while (outcome == Status::writing) {
            QueuedSound sound;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock,
                             [&] { return !queue.empty() || finishing || stopping || requestedFailure; });
                if (stopping) {
                    outcome = Status::cancelled;
                    break;
                }
                if (requestedFailure) {
                    failure = requestedFailure;
                    outcome = Status::failed;
                    break;
                }
                if (queue.empty()) {
                    // Finishing, with everything written.
                    lock.unlock();
                    if (aacFileWriterFaults().failFinishing)
                        failure =
                            Error{"The AAC file " + file.filename().string() + " could not be completed."};
                    else
                        failure = encoding.complete();
                    outcome = failure ? Status::failed : Status::completed;
                    break;
                }
                sound = std::move(queue.front());
                queue.pop_front();
                queuedSeconds -= double(sound.frames) / sound.rate;
                changed.notify_all();
            }
            if ((failure = encoding.write(sound))) outcome = Status::failed;
        }
        {
            const std::lock_guard lock(mutex);
            ended = true;
            queue.clear();
            queuedSeconds = 0;
            changed.notify_all();
        }
        if (outcome != Status::completed) {
            encoding.close();
            // What the fragments of a file that could not be written on hold still plays.
            keptFile = outcome == Status::failed && encoding.fileFailed && settings.fragmentSeconds > 0;
            if (!keptFile)
                (void)foundation::removeFileOnly(file);
            else
                (void)cutToWholeFragments(file);
        }
        const std::lock_guard lock(mutex);
        status = outcome;
        if (failure) error = std::move(failure);
        changed.notify_all();
    }

    void giveUpAfterThrow() {
        {
            const std::lock_guard lock(mutex);
            if (status != Status::writing) return;
            ended = true;
            queue.clear();
            queuedSeconds = 0;
        }
        encoding.close();
        (void)foundation::removeFileOnly(file);
        const std::lock_guard lock(mutex);
        status = Status::failed;
        error = foundation::Error{"The AAC file " + file.filename().string() + " could not be written."};
        changed.notify_all();
    }

    void join() {
        const std::lock_guard lock(joinMutex);
        worker = foundation::Worker();
    }

    void stop() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        join();
    }

    void refuse(Error failure) {
        {
            const std::lock_guard lock(mutex);
            if (!requestedFailure) requestedFailure = std::move(failure);
            changed.notify_all();
        }
        join();
    }
};

AacFileWriter::AacFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

AacFileWriter::~AacFileWriter() {
    state_->stop();
}

Result<std::unique_ptr<AacFileWriter>> AacFileWriter::create(const std::filesystem::path& file,
                                                             const AacFileSettings& settings) {
    static constexpr std::array<int32_t, 12> kRates{96000, 88200, 64000, 48000, 44100, 32000,
                                                    24000, 22050, 16000, 12000, 11025, 8000};
    if (std::find(kRates.begin(), kRates.end(), settings.sampleRate) == kRates.end())
        return Error{"AAC cannot be written at " + std::to_string(settings.sampleRate) + " Hz."};
    if (settings.channels != 1 && settings.channels != 2)
        return Error{"An AAC file holds 1 or 2 channels, not " + std::to_string(settings.channels) + "."};
    if (settings.bitRate <= 0) return Error{"An AAC file needs a positive bit rate."};
    auto state = std::make_shared<State>();
    state->file = file;
    state->settings = settings;
    state->encoding.file = file;
    state->encoding.settings = settings;
    if (auto failure = state->encoding.open()) {
        const bool created = state->encoding.fd.valid();
        state->encoding.close();
        if (created) (void)foundation::removeFileOnly(file);
        return *failure;
    }
    state->worker = foundation::Worker("kiv-aac-write", [raw = state.get()] { raw->run(); });
    return std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(state)));
}

bool AacFileWriter::isReadyForMoreMediaData() const {
    if (aacFileWriterFaults().neverReady) return false;
    const std::lock_guard lock(state_->mutex);
    return state_->status == Status::writing && !state_->finishing &&
           state_->queuedSeconds <= kReadyLimitSeconds;
}

bool AacFileWriter::append(const AudioSampleBuffer& buffer) {
    State& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        if (!s.accepting()) return false;
    }
    if (aacFileWriterFaults().refuseAppend) {
        s.refuse(Error{"The AAC file writer refused the sound."});
        return false;
    }
    if (!buffer.valid) return true;
    const AudioStreamDescription& format = buffer.format;
    auto samples = interleavedFloats(buffer);
    if (!samples || !std::isfinite(format.sampleRate) || format.sampleRate < 1000 ||
        format.sampleRate > 768000 || format.channelsPerFrame > 64 || !buffer.presentationTime.isNumeric()) {
        s.refuse(Error{"The AAC file writer cannot take sound of " + describeAudioFormat(format) + "."});
        return false;
    }
    if (buffer.frameCount == 0) return true;
    QueuedSound sound{std::move(*samples), int(format.channelsPerFrame), format.sampleRate,
                      buffer.presentationTime, buffer.frameCount};
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock,
                   [&] { return s.queuedSeconds <= kQueueLimitSeconds || s.status != Status::writing; });
    if (s.status != Status::writing) return false;
    s.queuedSeconds += double(sound.frames) / sound.rate;
    s.queue.push_back(std::move(sound));
    s.changed.notify_all();
    return true;
}

AacFileWriter::Status AacFileWriter::finish() {
    State& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        s.finishing = true;
        s.changed.notify_all();
    }
    s.join();
    return status();
}

void AacFileWriter::cancel() {
    state_->stop();
}

AacFileWriter::Status AacFileWriter::status() const {
    const std::lock_guard lock(state_->mutex);
    return state_->status;
}

bool AacFileWriter::keptFile() const {
    return state_->keptFile;
}

std::optional<foundation::Error> AacFileWriter::error() const {
    const std::lock_guard lock(state_->mutex);
    return state_->error;
}

}  // namespace kiv::media
