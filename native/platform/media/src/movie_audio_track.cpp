// The sound track of a movie writer: interleaved float blocks gathered into the encoder's frames
// and encoded as AAC or 24-bit integer PCM.
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "movie_writer_tracks.hpp"

#include "kiv/foundation/dispatch.hpp"
#include "kiv/media/audio_timeline.hpp"

namespace kiv::media::detail {

namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;

// Float to 24-bit integer, rounded and clipped, in the upper bits of a 32-bit sample (the layout
// the 24-bit PCM encoder takes).
int32_t toInteger24(float sample) {
    // Full scale is 2^23, but the largest positive 24-bit value is one less, so clipping has to
    // follow the scaling: 1.0 scales to 8388608, is clipped to 8388607 and comes out as
    // 0x7FFFFF00, while -1.0 fits as it is and gives 0x80000000. 0.5 gives 0x40000000.
    const double scaled = std::nearbyint(double(sample) * 8388608.0);
    const double clipped = std::clamp(scaled, -8388608.0, 8388607.0);
    // The shift is done on an unsigned value so that a negative sample's sign bits simply fall off
    // the top.
    return int32_t(uint32_t(int32_t(clipped)) << 8);
}

}  // namespace

// Sets up encoder, stream, FIFO and, if asked for, the coding thread, in that order. Any failure
// returns an Error, and the half-built track is released with its unique_ptr.
Result<std::unique_ptr<AudioTrack>> AudioTrack::make(PacketSink& sink, AVFormatContext* muxer,
                                                     const AudioEncodingSettings& settings,
                                                     const MovieInputOptions& options) {
    std::unique_ptr<AudioTrack> track(new AudioTrack(sink));
    track->settings_ = settings;
    const bool pcm = settings.format == AudioFormatType::linearPCM;
    const char* name = pcm ? "pcm_s24le" : "aac";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return Error{"This system has no " + std::string(name) + " sound encoder."};
    track->encoder_.reset(avcodec_alloc_context3(codec));
    if (!track->encoder_) return Error{"There is no memory for the sound encoder."};
    AVCodecContext* c = track->encoder_.get();
    // The sample format decides how appendFrames lays out its samples: packed 32-bit integers in
    // one plane for PCM, one float plane per channel for AAC.
    c->sample_fmt = pcm ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLTP;
    c->sample_rate = settings.sampleRate;
    // Encoder time is counted in samples, so the pts that nextFrameFromFifo sets is simply a
    // sample count.
    c->time_base = AVRational{1, settings.sampleRate};
    ffmpeg::setDefaultChannelLayout(c, settings.channels);
    if (!pcm && settings.bitRate > 0) c->bit_rate = settings.bitRate;
    if (pcm) c->bits_per_raw_sample = 24;
    // This flag has to be set before the codec is opened, because opening is when the encoder
    // decides whether its header goes into extradata or into the packets.
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int status = ffmpeg::openCodec(c, codec, nullptr, ffmpeg::kEncodeWorkerName);
    if (status < 0)
        return Error{"The " + std::string(name) +
                     " encoder refused the sound settings: " + ffmpeg::errorText(status) + "."};

    AVStream* stream = avformat_new_stream(muxer, nullptr);
    if (!stream) return Error{"The movie could not take a sound track."};
    track->streamIndex_ = stream->index;
    stream->time_base =
        AVRational{1, options.mediaTimeScale > 0 ? options.mediaTimeScale : settings.sampleRate};
    // The parameters are copied after opening, so that what the encoder filled in on opening, such
    // as its extradata, reaches the stream.
    if (avcodec_parameters_from_context(stream->codecpar, c) < 0)
        return Error{"The sound encoder's parameters could not be passed to the movie."};

    // A PCM encoder takes frames of any length and reports a frame size of 0; 4096 samples is then
    // the block used here. The value must stay above 0, since the coding thread takes a count of 0
    // to mean that the FIFO is empty.
    track->frameSize_ = c->frame_size > 0 ? c->frame_size : 4096;
    track->fifo_.reset(av_audio_fifo_alloc(c->sample_fmt, settings.channels, track->frameSize_ * 2));
    track->frame_ = ffmpeg::makeFrame();
    track->packet_ = ffmpeg::makePacket();
    if (!track->fifo_ || !track->frame_ || !track->packet_)
        return Error{"There is no memory for the sound track."};
    if (options.encodeOnOwnThread) {
        track->coder_ = std::make_unique<Coder>();
        AudioTrack* raw = track.get();
        // The thread starts last because it uses the encoder, FIFO, frame and packet at once. It
        // holds a plain pointer, which stays good when the unique_ptr is moved to the caller, as
        // the track itself does not move.
        track->coder_->worker = foundation::Worker("kiv-sound-code", [raw] { raw->codeOnThread(); });
    }
    return track;
}

AudioTrack::~AudioTrack() {
    // The thread works on this object's members, so it has to end before they are destroyed. Sound
    // still in the FIFO is dropped here; markAsFinished is what encodes it.
    stopCoding();
}

void AudioTrack::stopCoding() {
    // Does nothing without a coding thread or once it has been joined, so it can follow
    // finishCoding or be called again from the destructor.
    if (!coder_ || !coder_->worker.joinable()) return;
    {
        std::lock_guard lock(coder_->mutex);
        // Set under the mutex so that the thread cannot check its wait condition, miss the change
        // and then sleep through the notification.
        coder_->stopping = true;
    }
    coder_->changed.notify_all();
    joinCoder();
}

// Waits for the coding thread. Something thrown on it has already failed the track (see
// codeOnThread); the thread's Worker logs what it was.
void AudioTrack::joinCoder() {
    coder_->worker = foundation::Worker();
}

// Body of the coding thread. The mutex guards the FIFO and the fields of Coder shared with the
// caller; frame_, packet_ and encoded_ belong to this thread while it runs. Finished packets go to
// coder.packets, and takeCoded moves them on from the caller's thread, so the sink is not touched
// here.
void AudioTrack::codeOnThread() {
    Coder& coder = *coder_;
    // However the loop ends, the caller stops waiting for room in the FIFO; when something was
    // thrown, the track fails rather than losing the rest of its sound without a word.
    struct Ending {
        Coder& coder;
        // `ending` is declared before `lock`, so on every way out the lock is released first and
        // this destructor can take the mutex. Declared the other way round, it would deadlock on
        // its own thread.
        ~Ending() {
            std::lock_guard lock(coder.mutex);
            if (std::uncaught_exceptions() > 0 && !coder.failure)
                coder.failure = "The sound encoder's thread stopped unexpectedly.";
            coder.done = true;
            coder.changed.notify_all();
        }
    } ending{coder};
    AVCodecContext* c = encoder_.get();
    std::vector<ffmpeg::PacketPtr> made;
    // Moves each packet's data into a packet of its own, since packet_ is reused for the next one.
    // `made` is local to this thread, so it can be filled while the mutex is free.
    const auto keep = [&made](AVPacket* packet) {
        ffmpeg::PacketPtr held = ffmpeg::makePacket();
        if (!held) return false;
        av_packet_move_ref(held.get(), packet);
        made.push_back(std::move(held));
        return true;
    };
    std::unique_lock lock(coder.mutex);
    while (true) {
        // Flushing ends the wait even with less than a full frame. With 2500 samples left and a
        // frame size of 1024, the loop then encodes 1024, 1024 and 452, finds the FIFO empty,
        // drains the encoder and ends.
        coder.changed.wait(lock, [&] {
            return coder.stopping || coder.flushing || av_audio_fifo_size(fifo_.get()) >= frameSize_;
        });
        if (coder.stopping) break;
        const int count = std::min(frameSize_, av_audio_fifo_size(fifo_.get()));
        int status = 0;
        if (count > 0) {
            if (!nextFrameFromFifo(count)) {
                coder.failure = "There is no memory for the sound being encoded.";
                break;
            }
            coder.changed.notify_all();  // room for the caller
            // Encoding runs without the mutex, so the caller can go on filling the FIFO meanwhile.
            // The samples were already copied into frame_ under the lock.
            lock.unlock();
            status = encodeAndDrain(c, frame_.get(), packet_.get(), keep);
        } else {
            lock.unlock();
            // A null frame tells the encoder that no more input follows, which makes it give out
            // the packets it still holds. An empty FIFO gets this far only when flushing.
            status = encodeAndDrain(c, nullptr, packet_.get(), keep);
        }
        lock.lock();
        // Packets are handed over before the status is looked at, so those made ahead of a failure
        // still reach the movie.
        for (auto& packet : made) coder.packets.push_back(std::move(packet));
        made.clear();
        if (status < 0) {
            coder.failure = "The sound encoder failed: " + ffmpeg::errorText(status) + ".";
            break;
        }
        if (count == 0) break;  // drained
    }
}

bool AudioTrack::writeFifo(void** planes, int count) {
    if (!coder_) return av_audio_fifo_write(fifo_.get(), planes, count) >= count;
    Coder& coder = *coder_;
    {
        // About a second waits for the encoder at most.
        std::unique_lock lock(coder.mutex);
        // The limit applies before the write, and the block then goes in whole: at 48000 Hz with
        // 47999 samples waiting, a block of 1024 makes 49023. The limit is at least frameSize_,
        // because with a lower one the caller could wait for room while the thread waits for a
        // full frame.
        coder.changed.wait(lock, [&] {
            return coder.done || av_audio_fifo_size(fifo_.get()) < std::max(settings_.sampleRate, frameSize_);
        });
        // Once the thread has ended nothing is written, yet the result is true: the takeCoded that
        // follows in appendFrames reports the actual failure instead of a lack of memory.
        if (!coder.done && av_audio_fifo_write(fifo_.get(), planes, count) < count) return false;
    }
    coder.changed.notify_all();
    return true;
}

// Hands the packets coded so far on to the movie; false (with the writer failed) when the encoder
// failed or the movie refused one.
bool AudioTrack::takeCoded() {
    std::deque<ffmpeg::PacketPtr> packets;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(coder_->mutex);
        // Swapping keeps the lock short. Everything after it, pending_ and the sink included, runs
        // on the caller's thread without the mutex.
        packets.swap(coder_->packets);
        failure = coder_->failure;
    }
    for (auto& packet : packets) {
        pending_.push_back(std::move(packet));
    }
    if (!releasePending()) return false;
    if (failure) {
        if (sink_.isWriting()) sink_.fail(*failure);
        return false;
    }
    return true;
}

bool AudioTrack::finishCoding() {
    {
        std::lock_guard lock(coder_->mutex);
        coder_->flushing = true;
    }
    coder_->changed.notify_all();
    // After the join no further packets can appear, so a single takeCoded collects the rest along
    // with any failure.
    joinCoder();
    return takeCoded();
}

bool AudioTrack::isReadyForMoreMediaData() const {
    return sink_.isWriting() && !finished_ && sink_.mayRunAhead(this, endSeconds());
}

bool AudioTrack::refusedByTestHook() {
    const int64_t failAfter = sink_.testHooks().failAfterSoundBlocks;
    // A negative count turns the hook off. The block is counted after this check, so a value of 3
    // lets three blocks through and refuses the fourth, and 0 refuses the first.
    if (failAfter < 0 || blocksAppended_ < failAfter) return false;
    sink_.fail("The test hook stopped the movie after " + std::to_string(failAfter) + " sound blocks.");
    return true;
}

bool AudioTrack::append(std::span<const float> interleaved, int64_t frames, int64_t position) {
    if (!sink_.isWriting()) return false;
    if (refusedByTestHook()) return false;
    // Positions are in samples per channel from the start of the track. This overload accepts
    // neither gaps nor overlaps; the one taking an AudioSampleBuffer evens them out.
    if (position != appended_) {
        sink_.fail("A sound block at " + std::to_string(position) +
                   " does not follow the sound before it, which ends at " + std::to_string(appended_) + ".");
        return false;
    }
    ++blocksAppended_;
    return appendFrames(interleaved, frames);
}

bool AudioTrack::appendFrames(std::span<const float> interleaved, int64_t frames) {
    if (finished_) {
        sink_.fail("A sound block came after the sound track was finished.");
        return false;
    }
    const int channels = settings_.channels;
    // The upper bound of 2^24 frames is checked before the multiplication and also keeps the later
    // casts of the count to int in range.
    if (frames < 0 || frames > int64_t(1) << 24 || interleaved.size() < size_t(frames) * size_t(channels)) {
        sink_.fail("A sound block holds fewer samples than it says.");
        return false;
    }
    const size_t count = size_t(frames);
    int status = 0;
    if (settings_.format == AudioFormatType::linearPCM) {
        integers_.resize(count * size_t(channels));
        for (size_t i = 0; i < integers_.size(); ++i) integers_[i] = toInteger24(interleaved[i]);
        void* planes[1] = {integers_.data()};
        status = writeFifo(planes, int(count)) ? int(count) : 0;
    } else {
        // Splits interleaved samples into one run per channel within a single buffer. For two
        // stereo frames, L0 R0 L1 R1 becomes L0 L1 R0 R1, with the second plane starting at index
        // 2.
        planar_.resize(count * size_t(channels));
        std::vector<void*> planes(static_cast<size_t>(channels), nullptr);
        for (int ch = 0; ch < channels; ++ch) {
            float* plane = planar_.data() + size_t(ch) * count;
            for (size_t i = 0; i < count; ++i) plane[i] = interleaved[i * size_t(channels) + size_t(ch)];
            planes[size_t(ch)] = plane;
        }
        status = writeFifo(planes.data(), int(count)) ? int(count) : 0;
    }
    if (status < int(count)) {
        sink_.fail("There is no memory for the sound waiting to be encoded.");
        return false;
    }
    appended_ += frames;
    if (!(coder_ ? takeCoded() : encodeFromFifo(false))) return false;
    sink_.readinessMayHaveChanged();
    return sink_.isWriting();
}

bool AudioTrack::append(const AudioSampleBuffer& buffer) {
    if (!sink_.isWriting()) return false;
    if (refusedByTestHook()) return false;
    ++blocksAppended_;
    if (!buffer.valid) return true;  // a lost block: the next one is placed by its own time
    const int channels = settings_.channels;
    const AudioStreamDescription& format = buffer.format;
    if (!format.isLinearPcm() || !format.isFloat || format.isNonInterleaved || format.bitsPerChannel != 32 ||
        format.channelsPerFrame != uint32_t(channels) || format.sampleRate != double(settings_.sampleRate) ||
        buffer.planes.size() != 1) {
        sink_.fail("A sound block of " + describeAudioFormat(format) + " does not fit the sound track of " +
                   std::to_string(channels) + " ch, " + std::to_string(settings_.sampleRate) +
                   " Hz, float32 interleaved.");
        return false;
    }
    // The block's time is taken relative to the session's start and converted to samples, so it
    // can be compared directly with appended_.
    const MediaTime start = (buffer.presentationTime - sessionStart_).convertScale(settings_.sampleRate);
    if (!start.isNumeric() || buffer.frameCount < 0 ||
        buffer.planes[0].size() < size_t(buffer.frameCount) * size_t(channels) * sizeof(float)) {
        sink_.fail("A sound block holds fewer samples than it says, or has no time.");
        return false;
    }
    const auto* samples = reinterpret_cast<const float*>(buffer.planes[0].data());
    const AudioTimelineStep step = placeOnTimeline(appended_, start.value, buffer.frameCount);
    // Silence up to the block's time, in pieces of a bounded size.
    constexpr int64_t kPiece = 1 << 14;
    std::vector<float> silence;
    // A gap of 40000 frames goes in as 16384, 16384 and 7232. The pieces use appendFrames
    // directly, so they advance appended_ without counting as blocks for the test hook.
    for (int64_t left = step.silenceFrames; left > 0;) {
        const int64_t frames = std::min(kPiece, left);
        silence.assign(size_t(frames) * size_t(channels), 0.0f);
        if (!appendFrames(silence, frames)) return false;
        left -= frames;
    }
    const int64_t skip = step.dropFrames;
    const int64_t frames = buffer.frameCount - skip;
    // A block that lies wholly within sound already taken adds nothing, and that is not an error.
    if (frames == 0) return true;
    return appendFrames(
        std::span<const float>(samples + size_t(skip) * size_t(channels), size_t(frames) * size_t(channels)),
        frames);
}

bool AudioTrack::encodeFromFifo(bool all) {
    AVCodecContext* c = encoder_.get();
    // Without `all`, a remainder shorter than a frame waits for the next block: of 2500 samples at
    // a frame size of 1024, 452 stay behind. With `all` they become a last, short frame.
    while (av_audio_fifo_size(fifo_.get()) >= frameSize_ || (all && av_audio_fifo_size(fifo_.get()) > 0)) {
        const int count = std::min(frameSize_, av_audio_fifo_size(fifo_.get()));
        if (!nextFrameFromFifo(count)) {
            sink_.fail("There is no memory for the sound being encoded.");
            return false;
        }
        const int status =
            encodeAndDrain(c, frame_.get(), packet_.get(), [this](AVPacket* p) { return deliver(p); });
        if (status < 0) {
            // The status may be negative because deliver failed the writer itself, so the error is
            // raised only while the writer is still writing.
            if (sink_.isWriting()) sink_.fail("The sound encoder failed: " + ffmpeg::errorText(status) + ".");
            return false;
        }
    }
    return true;
}

// Moves the next `count` samples of the fifo into the frame the encoder takes, stamped after the
// samples before them; false when there is no memory for them.
bool AudioTrack::nextFrameFromFifo(int count) {
    const AVCodecContext* c = encoder_.get();
    // The encoder may still hold the previous frame's samples, so each frame gets fresh ones.
    av_frame_unref(frame_.get());
    frame_->nb_samples = count;
    frame_->format = c->sample_fmt;
    frame_->sample_rate = c->sample_rate;
    ffmpeg::setDefaultChannelLayout(frame_.get(), settings_.channels);
    // The buffer's size follows from the sample count, format and channel layout, so these must be
    // set before it is allocated.
    if (av_frame_get_buffer(frame_.get(), 0) < 0 ||
        av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->extended_data), count) < count)
        return false;
    // encoded_ moves on only after a successful read. At a frame size of 1024 the frames are
    // stamped 0, 1024, 2048 and so on.
    frame_->pts = encoded_;
    encoded_ += count;
    return true;
}

bool AudioTrack::deliver(AVPacket* packet) {
    ffmpeg::PacketPtr held = ffmpeg::makePacket();
    if (!held) {
        sink_.fail("There is no memory for the encoded sound.");
        return false;
    }
    av_packet_move_ref(held.get(), packet);
    pending_.push_back(std::move(held));
    return releasePending();
}

bool AudioTrack::releasePending() {
    if (!sink_.isWriting()) return false;
    const auto release = sink_.soundReleaseTime();
    if (!release) return writePending(std::nullopt, false);
    // Rounding down keeps a packet that ends a fraction of a sample past the release time waiting.
    const MediaTime limit = release->convertScale(settings_.sampleRate, foundation::Rounding::down);
    return writePending(limit.isNumeric() ? std::optional(limit.value) : std::nullopt, false);
}

// Packet times are in samples. With `trim`, a packet reaching past `limit` is cut there (its
// duration, and for PCM its bytes) and packets starting at or after it are dropped; without, the
// writing stops at the first packet reaching past it.
bool AudioTrack::writePending(std::optional<int64_t> limit, bool trim) {
    while (!pending_.empty()) {
        AVPacket* packet = pending_.front().get();
        if (limit && packet->pts + packet->duration > *limit) {
            if (!trim) return true;
            if (packet->pts >= *limit) {
                pending_.pop_front();
                continue;
            }
            // With a limit of 48000, a PCM packet at 45056 lasting 4096 would end at 49152, so
            // 2944 samples are kept. In stereo at 3 bytes a sample that is 17664 bytes.
            const int64_t keep = *limit - packet->pts;
            if (settings_.format == AudioFormatType::linearPCM) {
                av_shrink_packet(packet, int(keep * settings_.channels * 3));
            }
            packet->duration = keep;
        }
        const bool written = sink_.writePacket(packet, streamIndex_, encoder_->time_base);
        // The queue owns the packet, so it is removed only after the write, whether or not the
        // write succeeded.
        pending_.pop_front();
        if (!written) return false;
    }
    return true;
}

void AudioTrack::markAsFinished() {
    if (finished_) return;
    finished_ = true;
    if (coder_) {
        // finishCoding has already failed the writer if something went wrong, so its result is not
        // needed. If the writer has stopped, the flush is skipped and stopCoding ends the thread
        // without encoding the rest.
        if (sink_.isWriting() && !drained_) {
            drained_ = true;
            (void)finishCoding();
        }
        stopCoding();
    } else if (sink_.isWriting() && encodeFromFifo(true) && !drained_) {
        drained_ = true;
        // The null frame may go in only after encodeFromFifo has emptied the FIFO, because the
        // encoder takes no samples after it.
        const int status = encodeAndDrain(encoder_.get(), nullptr, packet_.get(),
                                          [this](AVPacket* p) { return deliver(p); });
        if (status < 0 && sink_.isWriting())
            sink_.fail("The sound encoder failed at the end: " + ffmpeg::errorText(status) + ".");
    }
    sink_.readinessMayHaveChanged();
}

bool AudioTrack::finish(const std::optional<MediaTime>& end) {
    // Finishing comes first so that the encoder's last packets are in pending_ before it is
    // trimmed. Packets already written to the movie are not cut by `end`.
    if (!finished_) markAsFinished();
    if (!sink_.isWriting()) return false;
    std::optional<int64_t> limit;
    if (end) {
        const MediaTime samples = end->convertScale(settings_.sampleRate, foundation::Rounding::down);
        if (samples.isNumeric()) limit = samples.value;
    }
    return writePending(limit, true);
}

}  // namespace kiv::media::detail
