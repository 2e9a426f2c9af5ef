#pragma once
// The tracks of a movie writer: each owns its encoder and hands finished packets to the writer's
// muxer through PacketSink. Internal to the movie writer.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ffmpeg.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::media::detail {

// What a track needs from its writer.
class PacketSink {
  public:
    virtual ~PacketSink() = default;
    // Takes a packet in the encoder's time base (unreferenced by the call); false when the movie
    // could not take it (the writer has then failed).
    virtual bool writePacket(AVPacket* packet, int streamIndex, AVRational encoderTimeBase) = 0;
    virtual void fail(std::string sentence) = 0;
    virtual bool isWriting() const = 0;
    virtual void readinessMayHaveChanged() = 0;
    // Whether this track may take more now, given how far it already reaches (seconds).
    virtual bool mayRunAhead(const void* track, double endSeconds) const = 0;
    // How far the picture reaches (from the session's start); sound beyond it is held back, since
    // the session may end there. Nothing without a video track.
    virtual std::optional<foundation::MediaTime> soundReleaseTime() const = 0;
    virtual const MovieWriterTestHooks& testHooks() const = 0;
};

// Sends a frame (or the end, for null) to an encoder and hands every packet it gives to `deliver`.
// Returns an FFmpeg error code below 0 on failure.
template <class Deliver>
int encodeAndDrain(AVCodecContext* encoder, const AVFrame* frame, AVPacket* packet, Deliver&& deliver) {
    int status = avcodec_send_frame(encoder, frame);
    if (status < 0) return status;
    for (;;) {
        status = avcodec_receive_packet(encoder, packet);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
        if (status < 0) return status;
        if (!deliver(packet)) return AVERROR_EXTERNAL;
    }
}

class VideoTrack final : public MovieVideoInput {
  public:
    static foundation::Result<std::unique_ptr<VideoTrack>> make(PacketSink& sink, AVFormatContext* muxer,
                                                                const VideoEncodingSettings& settings,
                                                                const MovieInputOptions& options,
                                                                const MovieWriterOptions& writerOptions);

    bool isReadyForMoreMediaData() const override;
    bool append(const PixelBuffer& picture, const foundation::MediaTime& presentationTime) override;
    bool append(const PixelBuffer& picture, const foundation::MediaTime& presentationTime,
                const foundation::MediaTime& duration) override;
    void markAsFinished() override;
    PixelBufferPool& pixelBufferPool() override { return *pool_; }
    std::string encoderName() const override { return encoderName_; }
    bool isHardwareAccelerated() const override { return hardware_; }
    int32_t mediaTimeScale() const override { return timeScale_; }

    void setSessionStart(const foundation::MediaTime& start) { sessionStart_ = start; }
    void setSessionEnd(const foundation::MediaTime& end) { sessionEnd_ = end; }
    // Drains the encoder (if not yet done) and writes the held packet with the session's end.
    bool finish();
    bool isFinished() const { return finished_; }
    int streamIndex() const { return streamIndex_; }
    double endSeconds() const;
    // The end of the last picture appended, from the session's start.
    foundation::MediaTime endTime() const;
    int64_t framesAppended() const { return framesAppended_; }

  private:
    VideoTrack(PacketSink& sink) : sink_(sink) {}
    foundation::Status openEncoder(AVFormatContext* muxer, const VideoEncodingSettings& settings,
                                   bool hardware, int threads);
    // 0, or the negative AVERROR that stopped it (AVERROR(ENOMEM) for want of memory).
    int convertInto(const PixelBuffer& picture, AVFrame* frame);
    // A frame over the picture's own memory (4:2:0 bi-planar, as the encoder takes it), holding it.
    ffmpeg::FramePtr wrapPicture(const PixelBuffer& picture) const;
    // Full-range pictures reach the encoder only when it takes the camera's full-range layout.
    bool fullRangeOut() const { return takesCameraLayout_ && pictureFormat_ == PixelFormat::yuv420f; }
    // Whether the encoder's failure `status` is for want of memory or of a thread.
    bool failedForWantOfMemory(int status) const;
    bool deliver(AVPacket* packet);
    bool drain();

    PacketSink& sink_;
    VideoEncodingSettings settings_;
    bool exactAlpha_ = false;
    PixelFormat pictureFormat_ = PixelFormat::bgra;
    bool takesCameraLayout_ = false;   // the software encoder takes the 4:2:0 pictures as they are
    bool copiesCameraLayout_ = false;  // the pictures reach the encoder unconverted, as they lie
    bool editList_ = true;
    // The software encoder hands each picture out as soon as it is coded (no look-ahead, no
    // reordering, threads within a picture): a movie written in fragments reaches its file as it is
    // recorded, within about a fragment.
    bool lowLatency_ = false;
    std::optional<int64_t> firstPts_;  // without an edit list: decode times count from this picture
    std::filesystem::path hardwareDevicePath_;
    int streamIndex_ = -1;
    int32_t timeScale_ = 600;
    std::string encoderName_;
    bool hardware_ = false;
    ffmpeg::CodecContextPtr encoder_;
    ffmpeg::BufferRefPtr hardwareDevice_;
    ffmpeg::BufferRefPtr hardwareFrames_;
    ffmpeg::ScalerPtr scaler_;
    ffmpeg::FramePtr frame_;  // the encoder's input (system memory)
    ffmpeg::PacketPtr packet_;
    ffmpeg::PacketPtr held_;  // the newest packet, written when the next one (or the end) is known
    bool holding_ = false;
    std::optional<PixelBufferPool> pool_;
    foundation::MediaTime sessionStart_ = foundation::MediaTime::zero();
    std::optional<foundation::MediaTime> sessionEnd_;
    std::optional<int64_t> lastPts_;
    int64_t gap_ = 1;  // the latest distance between two pictures, in the track's time scale
    // The durations given with pictures not yet written, by presentation time (track ticks).
    std::map<int64_t, int64_t> durations_;
    std::optional<int64_t> nextDecodeTime_;  // where the sample before the newest packet ends
    std::optional<int64_t> heldDuration_;    // the held packet's given duration
    int64_t framesAppended_ = 0;
    bool finished_ = false;
    bool drained_ = false;
};

// A track whose samples are written as given: the video track, or a sound track of AAC samples.
class PassthroughTrack final : public MoviePassthroughInput {
  public:
    static foundation::Result<std::unique_ptr<PassthroughTrack>> make(
        PacketSink& sink, AVFormatContext* muxer, const PassthroughVideoSettings& settings, bool quickTime);
    static foundation::Result<std::unique_ptr<PassthroughTrack>> make(
        PacketSink& sink, AVFormatContext* muxer, const PassthroughAudioSettings& settings);

    bool isReadyForMoreMediaData() const override;
    bool append(const CompressedSample& sample) override;
    void markAsFinished() override { finished_ = true; }
    int32_t mediaTimeScale() const override { return timeScale_; }

    void setSessionStart(const foundation::MediaTime& start) { sessionStart_ = start; }
    bool isFinished() const { return finished_; }
    int streamIndex() const { return streamIndex_; }
    double endSeconds() const { return double(end_) / timeScale_; }
    // The end of the last sample appended, from the session's start.
    foundation::MediaTime endTime() const { return foundation::MediaTime::make(end_, timeScale_); }

  private:
    PassthroughTrack(PacketSink& sink) : sink_(sink) {}

    PacketSink& sink_;
    FormatDescription format_;
    bool video_ = true;
    int32_t timeScale_ = 600;
    int streamIndex_ = -1;
    ffmpeg::PacketPtr packet_;
    foundation::MediaTime sessionStart_ = foundation::MediaTime::zero();
    int64_t end_ = 0;  // the latest presentation end, in the track's time scale
    int64_t samplesAppended_ = 0;
    bool finished_ = false;
};

class AudioTrack final : public MovieAudioInput {
  public:
    static foundation::Result<std::unique_ptr<AudioTrack>> make(PacketSink& sink, AVFormatContext* muxer,
                                                                const AudioEncodingSettings& settings,
                                                                const MovieInputOptions& options);

    bool isReadyForMoreMediaData() const override;
    bool append(std::span<const float> interleaved, int64_t frames, int64_t position) override;
    bool append(const AudioSampleBuffer& buffer) override;
    void markAsFinished() override;
    ~AudioTrack() override;
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;
    void setSessionStart(const foundation::MediaTime& start) { sessionStart_ = start; }
    int32_t sampleRate() const override { return settings_.sampleRate; }
    int32_t channels() const override { return settings_.channels; }

    // Drains the encoder and writes what is held; sound from `end` on (session time) is cut off.
    bool finish(const std::optional<foundation::MediaTime>& end);
    bool isFinished() const { return finished_; }
    int streamIndex() const { return streamIndex_; }
    double endSeconds() const { return double(appended_) / settings_.sampleRate; }
    // Writes the held packets that end within the picture.
    bool releasePending();

  private:
    AudioTrack(PacketSink& sink) : sink_(sink) {}
    bool refusedByTestHook();
    bool appendFrames(std::span<const float> interleaved, int64_t frames);
    bool encodeFromFifo(bool all);
    bool nextFrameFromFifo(int count);
    bool deliver(AVPacket* packet);
    bool writePending(std::optional<int64_t> limit, bool trim);
    // The encoding thread of a track: it takes the FIFO's samples a frame at a time and leaves the
    // packets for the caller's thread, which alone writes to the movie. The FIFO and everything here are
    // shared under the mutex; the encoder, frame_ and packet_ belong to the thread while it runs.
    struct Coder {
        std::mutex mutex;
        std::condition_variable changed;
        bool flushing = false;  // no more samples come: code the rest and drain the encoder
        bool stopping = false;  // leave at once
        bool done = false;      // drained, failed or stopped
        std::optional<std::string> failure;
        std::deque<ffmpeg::PacketPtr> packets;
        foundation::Worker worker;
    };
    // With an encoding thread: the thread's loop, and the caller's side of it.
    void codeOnThread();
    bool writeFifo(void** planes, int count);
    bool takeCoded();
    bool finishCoding();
    void stopCoding();
    void joinCoder();

    PacketSink& sink_;
    AudioEncodingSettings settings_;
    int streamIndex_ = -1;
    ffmpeg::CodecContextPtr encoder_;
    ffmpeg::AudioFifoPtr fifo_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    int frameSize_ = 4096;
    foundation::MediaTime sessionStart_ = foundation::MediaTime::zero();
    int64_t blocksAppended_ = 0;
    int64_t appended_ = 0;  // frames given by the caller
    int64_t encoded_ = 0;   // frames sent to the encoder
    std::vector<float> planar_;
    std::vector<int32_t> integers_;
    std::deque<ffmpeg::PacketPtr> pending_;  // encoded, not yet known to lie within the movie
    bool finished_ = false;
    bool drained_ = false;
    std::unique_ptr<Coder> coder_;  // with an encoding thread of the track's own
};

}  // namespace kiv::media::detail
