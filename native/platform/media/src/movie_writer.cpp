#include "kiv/media/movie_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "file_io.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/media/iso_bmff.hpp"
#include "movie_writer_queue.hpp"
#include "movie_writer_tracks.hpp"

namespace kiv::media {

namespace {

using foundation::Error;
using foundation::MediaTime;
using foundation::Result;

// How far one track may run ahead of another before it stops saying it is ready: the muxer holds
// packets until every track has reached their time, so this bounds what it buffers.
constexpr double kInterleaveSeconds = 1.0;
// Sound may run further ahead of the picture: it is small beside pictures, and a picture encoder
// that falls behind (a busy machine) must not cost the movie its sound, which a source that drops
// what finds no room would lose for good.
constexpr double kSoundAheadSeconds = 10.0;

class MovieWriterImpl final : public MovieWriter, private detail::PacketSink, private detail::QueueOwner {
  public:
    MovieWriterImpl(std::filesystem::path file, std::optional<foundation::MadeFile> made, MovieFileType type,
                    MovieWriterOptions options, ffmpeg::OutputFormatContextPtr muxer)
        : file_(std::move(file)),
          made_(std::move(made)),
          type_(type),
          options_(std::move(options)),
          muxer_(std::move(muxer)) {
        if (options_.ownWritingThread) thread_ = std::make_unique<detail::WritingThread>();
    }

    ~MovieWriterImpl() override {
        // A writer dropped while writing leaves no half-written file behind unless told to keep it;
        // a failed one leaves its file to whoever removes it, but closed.
        if (status_ == Status::writing) {
            if (options_.keepFileWhenDropped)
                keepWhatWasWritten();
            else
                cancelWriting();
        }
        thread_.reset();
        closeFile(true);
    }

    void setShouldOptimizeForNetworkUse(bool optimize) override { optimize_ = optimize; }

    bool canApply(const VideoEncodingSettings& settings) const override {
        if (options_.testHooks.refuseSettings) return false;
        if (settings.width < 2 || settings.height < 2 || settings.width > 16384 || settings.height > 16384)
            return false;
        switch (settings.codec) {
            case VideoCodecType::h264:
            case VideoCodecType::hevc:
                // 4:2:0 sampling needs whole chroma samples.
                if (settings.width % 2 != 0 || settings.height % 2 != 0) return false;
                return avcodec_find_encoder_by_name(
                           settings.codec == VideoCodecType::h264 ? "libx264" : "libx265") != nullptr;
            case VideoCodecType::proRes422:
            case VideoCodecType::proRes422HQ:
                if (settings.width % 2 != 0) return false;
                [[fallthrough]];
            case VideoCodecType::proRes4444:
                return type_ == MovieFileType::quickTimeMovie && avcodec_find_encoder_by_name("prores_ks");
        }
        return false;
    }

    bool canApply(const AudioEncodingSettings& settings) const override {
        if (options_.testHooks.refuseSettings) return false;
        if (settings.sampleRate <= 0 || settings.channels <= 0) return false;
        if (settings.format == AudioFormatType::linearPCM) {
            return type_ == MovieFileType::quickTimeMovie && settings.bitDepth == 24 &&
                   settings.channels <= 64 && avcodec_find_encoder_by_name("pcm_s24le");
        }
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!aac || settings.channels > 8 || settings.bitRate < 0) return false;
        if (!aac->supported_samplerates) return true;
        for (const int* rate = aac->supported_samplerates; *rate; ++rate)
            if (*rate == settings.sampleRate) return true;
        return false;
    }

    bool canAddVideoInput() const override {
        return !options_.testHooks.refuseInputs && status_ == Status::unknown && !video_ && !passthrough_;
    }
    bool canAddAudioInput() const override {
        return !options_.testHooks.refuseInputs && status_ == Status::unknown;
    }

    Result<MovieVideoInput*> addVideoInput(const VideoEncodingSettings& settings,
                                           const MovieInputOptions& inputOptions) override {
        if (!canAddVideoInput()) return Error{"The movie takes no further video track."};
        if (!canApply(settings)) return Error{"The movie cannot hold such a video track."};
        if (options_.testHooks.refuseEncoders) return Error{"The test hook refused the video encoder."};
        auto track = detail::VideoTrack::make(*this, muxer_.get(), settings, inputOptions, options_);
        if (!track) return track.error();
        video_ = std::move(track).value();
        if (thread_) {
            auto queued =
                std::make_unique<detail::QueuedVideoInput>(queueOwner(), *video_, options_.queuedPictures);
            MovieVideoInput* input = queued.get();
            queued_.push_back(std::move(queued));
            return input;
        }
        return static_cast<MovieVideoInput*>(video_.get());
    }

    Result<MovieAudioInput*> addAudioInput(const AudioEncodingSettings& settings,
                                           const MovieInputOptions& inputOptions) override {
        if (!canAddAudioInput()) return Error{"The movie takes no further sound track."};
        if (!canApply(settings)) return Error{"The movie cannot hold such a sound track."};
        if (options_.testHooks.refuseEncoders) return Error{"The test hook refused the sound encoder."};
        auto track = detail::AudioTrack::make(*this, muxer_.get(), settings, inputOptions);
        if (!track) return track.error();
        audio_.push_back(std::move(track).value());
        if (thread_) {
            auto queued = std::make_unique<detail::QueuedAudioInput>(queueOwner(), *audio_.back());
            MovieAudioInput* input = queued.get();
            queued_.push_back(std::move(queued));
            return input;
        }
        return static_cast<MovieAudioInput*>(audio_.back().get());
    }

    Result<MoviePassthroughInput*> addPassthroughVideoInput(
        const PassthroughVideoSettings& settings) override {
        if (!canAddVideoInput()) return Error{"The movie takes no further video track."};
        if (options_.testHooks.refuseEncoders) return Error{"The test hook refused the video track."};
        auto track = detail::PassthroughTrack::make(*this, muxer_.get(), settings,
                                                    type_ == MovieFileType::quickTimeMovie);
        if (!track) return track.error();
        passthrough_ = std::move(track).value();
        return passthroughInput(*passthrough_);
    }

    Result<MoviePassthroughInput*> addPassthroughAudioInput(
        const PassthroughAudioSettings& settings) override {
        if (!canAddAudioInput()) return Error{"The movie takes no further sound track."};
        if (options_.testHooks.refuseEncoders) return Error{"The test hook refused the sound track."};
        auto track = detail::PassthroughTrack::make(*this, muxer_.get(), settings);
        if (!track) return track.error();
        passedSound_.push_back(std::move(track).value());
        return passthroughInput(*passedSound_.back());
    }

    bool startWriting() override {
        if (status_ != Status::unknown) return false;
        if (options_.testHooks.refuseStart) return false;
        if (!video_ && !passthrough_ && audio_.empty() && passedSound_.empty()) {
            fail("The movie has no track to write.");
            return false;
        }
        if (!openFile()) return false;
        ffmpeg::DictionaryPtr dictionary;
        AVDictionary* raw = nullptr;
        if (optimize_ && type_ == MovieFileType::mpeg4) av_dict_set(&raw, "movflags", "+faststart", 0);
        if (type_ == MovieFileType::quickTimeMovie && !options_.metadata.empty()) {
            for (const auto& [key, value] : options_.metadata)
                av_dict_set(&muxer_->metadata, key.c_str(), value.c_str(), 0);
            av_dict_set(&raw, "movflags", "+use_metadata_tags", AV_DICT_APPEND);
        }
        if (video_ && !options_.videoEditList) av_dict_set(&raw, "use_editlist", "0", 0);
        if (options_.fragmentSeconds > 0) {
            // The header waits for every track's first packet, so that it can carry the edit lists
            // that the reordered pictures and the sound encoder's priming need; it is then written at
            // once (see `writePacket`), not with the first fragment, which ends at a key picture.
            av_dict_set(&raw, "movflags", "+empty_moov+delay_moov", AV_DICT_APPEND);
            av_dict_set_int(&raw, "frag_duration", int64_t(options_.fragmentSeconds * 1e6), 0);
            // Every packet goes to the file at once, so what a kill leaves ends at a whole fragment
            // or within the one being written.
            muxer_->flush_packets = 1;
        }
        // Without this the muxer raises a video track's time scale until it is at least 10000.
        if (video_) av_dict_set_int(&raw, "video_track_timescale", video_->mediaTimeScale(), 0);
        if (passthrough_) av_dict_set_int(&raw, "video_track_timescale", passthrough_->mediaTimeScale(), 0);
        const int status = avformat_write_header(muxer_.get(), &raw);
        dictionary.reset(raw);
        if (status < 0) {
            fail("The movie header could not be written: " + ffmpeg::errorText(status) + ".");
            closeFile(true);
            std::error_code ignored;
            std::filesystem::remove(file_, ignored);
            return false;
        }
        setStatus(Status::writing);
        readinessMayHaveChanged();
        return true;
    }

    void startSession(const MediaTime& sourceTime) override {
        if (thread_ && !thread_->isWritingThread()) {
            post([this, sourceTime] { startSession(sourceTime); });
            return;
        }
        sessionStart_ = sourceTime;
        if (video_) video_->setSessionStart(sourceTime);
        if (passthrough_) passthrough_->setSessionStart(sourceTime);
        for (auto& audio : audio_) audio->setSessionStart(sourceTime);
        for (auto& sound : passedSound_) sound->setSessionStart(sourceTime);
    }

    void endSession(const MediaTime& sourceTime) override {
        if (thread_ && !thread_->isWritingThread()) {
            post([this, sourceTime] { endSession(sourceTime); });
            return;
        }
        sessionEnd_ = sourceTime;
        if (video_) video_->setSessionEnd(sourceTime);
    }

    void finishWriting() override {
        // What is queued is written first; the writing thread then rests, so the rest runs here.
        if (thread_ && !thread_->isWritingThread()) thread_->waitUntilIdle();
        if (status_ != Status::writing) return;
        if (video_ && !video_->finish()) return;
        // Sound past the session's end is cut off there, as the picture ends there.
        std::optional<MediaTime> end;
        if (sessionEnd_) end = *sessionEnd_ - sessionStart_;
        if (passthrough_) passthrough_->markAsFinished();
        for (auto& sound : passedSound_) sound->markAsFinished();
        for (auto& audio : audio_) {
            if (!audio->finish(end)) return;
        }
        if (options_.testHooks.failFinishing) {
            fail("The test hook stopped the movie before its end.");
            closeFile(true);
            return;
        }
        const int status = av_write_trailer(muxer_.get());
        if (status < 0) {
            fail("The movie could not be completed: " + ffmpeg::errorText(status) + ".");
            closeFile(true);
            return;
        }
        if (!closeFile(false)) return;
        setStatus(Status::completed);
        readinessMayHaveChanged();
    }

    void cancelWriting() override {
        if (thread_ && !thread_->isWritingThread()) thread_->discardAndWait();
        if (status_ != Status::writing && status_ != Status::failed) return;
        closeFile(true);
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
        setStatus(Status::cancelled);
        readinessMayHaveChanged();
    }

    Status status() const override { return status_; }

    std::optional<foundation::Error> error() const override {
        std::lock_guard lock(mutex_);
        return error_;
    }

    void setReadinessHandler(std::function<void()> handler) override {
        readinessHandler_ = std::move(handler);
    }

  private:
    // ---- PacketSink ----
    bool writePacket(AVPacket* packet, int streamIndex, AVRational encoderTimeBase) override {
        if (status_ != Status::writing) {
            av_packet_unref(packet);
            return false;
        }
        if (video_ && streamIndex == video_->streamIndex() && options_.testHooks.failAfterVideoFrames >= 0 &&
            video_->framesAppended() > options_.testHooks.failAfterVideoFrames) {
            av_packet_unref(packet);
            fail("The test hook stopped the movie after " +
                 std::to_string(options_.testHooks.failAfterVideoFrames) + " pictures.");
            return false;
        }
        if (options_.activity) options_.activity->packets.fetch_add(1, std::memory_order_relaxed);
        AVStream* stream = muxer_->streams[streamIndex];
        packet->stream_index = streamIndex;
        av_packet_rescale_ts(packet, encoderTimeBase, stream->time_base);
        // Takes the packet's reference, so the packet is blank afterwards either way.
        const int status = av_interleaved_write_frame(muxer_.get(), packet);
        if (status < 0) {
            fail("Writing to the movie file failed: " + ffmpeg::errorText(status) + ".");
            return false;
        }
        return writeHeaderOnceEveryTrackStarted(streamIndex);
    }

    // A movie written in fragments gets its header as soon as every track has its first packet:
    // a disk that fills (or a process killed) before the first fragment would otherwise leave a
    // file with no header at all, and that fragment may be seconds away (it ends at a key picture).
    bool writeHeaderOnceEveryTrackStarted(int streamIndex) {
        if (options_.fragmentSeconds <= 0 || headerWritten_) return true;
        startedStreams_.resize(muxer_->nb_streams, false);
        startedStreams_[size_t(streamIndex)] = true;
        if (!std::all_of(startedStreams_.begin(), startedStreams_.end(),
                         [](bool started) { return started; }))
            return true;
        headerWritten_ = true;
        // The packets held for interleaving reach their tracks first, so the header sees them; an
        // empty write then flushes the muxer, which writes the header alone.
        int status = av_interleaved_write_frame(muxer_.get(), nullptr);
        if (status >= 0) status = av_write_frame(muxer_.get(), nullptr);
        if (status < 0) {
            fail("Writing to the movie file failed: " + ffmpeg::errorText(status) + ".");
            return false;
        }
        return true;
    }

    void fail(std::string sentence) override {
        {
            std::lock_guard lock(mutex_);
            if (status_ == Status::failed || status_ == Status::cancelled) return;
            status_ = Status::failed;
            error_ = foundation::Error{std::move(sentence)};
        }
        readinessMayHaveChanged();
    }

    bool isWriting() const override { return status_ == Status::writing; }

    detail::QueueOwner& queueOwner() { return *this; }

    MoviePassthroughInput* passthroughInput(detail::PassthroughTrack& track) {
        if (!thread_) return &track;
        auto queued = std::make_unique<detail::QueuedPassthroughInput>(queueOwner(), track);
        MoviePassthroughInput* input = queued.get();
        queued_.push_back(std::move(queued));
        return input;
    }

    // ---- QueueOwner ----
    void post(std::function<void()> job) override {
        thread_->post([this, job = std::move(job)] {
            job();
            readinessMayHaveChanged();
        });
    }

    void readinessMayHaveChanged() override {
        for (auto& queued : queued_) queued->refreshReadiness();
        // The picture may have moved on, so held sound may now go out.
        if (status_ == Status::writing) {
            for (auto& audio : audio_) audio->releasePending();
        }
        if (readinessHandler_) readinessHandler_();
    }

    std::optional<MediaTime> soundReleaseTime() const override {
        if (video_) return video_->endTime();
        // Passed-through samples carry their own ends; sound waits for them only until the track is
        // finished.
        if (passthrough_ && !passthrough_->isFinished()) return passthrough_->endTime();
        return std::nullopt;
    }

    const MovieWriterTestHooks& testHooks() const override { return options_.testHooks; }

    bool mayRunAhead(const void* track, double endSeconds) const override {
        // The track furthest behind is always ready, so the tracks can never wait for each other.
        const auto isTrack = [&](const auto& candidate) { return candidate.get() == track; };
        const bool sound = std::any_of(audio_.begin(), audio_.end(), isTrack) ||
                           std::any_of(passedSound_.begin(), passedSound_.end(), isTrack);
        const double pictureLead = sound ? kSoundAheadSeconds : kInterleaveSeconds;
        if (video_ && video_.get() != track && !video_->isFinished() &&
            endSeconds > video_->endSeconds() + pictureLead)
            return false;
        if (passthrough_ && passthrough_.get() != track && !passthrough_->isFinished() &&
            endSeconds > passthrough_->endSeconds() + pictureLead)
            return false;
        for (const auto& audio : audio_) {
            if (audio.get() != track && !audio->isFinished() &&
                endSeconds > audio->endSeconds() + kInterleaveSeconds)
                return false;
        }
        for (const auto& sound : passedSound_) {
            if (sound.get() != track && !sound->isFinished() &&
                endSeconds > sound->endSeconds() + kInterleaveSeconds)
                return false;
        }
        return true;
    }

    void setStatus(Status status) { status_ = status; }

    // The file is written through a descriptor, the one its caller made it with or one opened here,
    // never through libavformat opening the name.
    bool openFile() {
        foundation::MadeFile made = made_ ? std::move(*made_) : foundation::openFileToWrite(file_);
        made_.reset();
        if (made) {
            fd_ = std::move(made).value();
            io_ = detail::FileIo::make(fd_.get(), true, options_.activity.get());
        }
        if (!made || !io_) {
            const std::filesystem::path& named = options_.namedAs.empty() ? file_ : options_.namedAs;
            const int error = made ? ENOMEM : made.error();
            fail("Could not create " + named.string() + ": " + ffmpeg::errorText(AVERROR(error)) + ".");
            fd_.reset();
            return false;
        }
        io_->serveReopens(muxer_.get());
        muxer_->pb = io_->context();
        return true;
    }

    // Closes the file; false (with the writer failed) when the last bytes could not be written.
    // Every picture appended reaches the file (the encoder drained, the packets held back written),
    // but the movie's index is not: the file stays unfinished.
    void keepWhatWasWritten() {
        if (thread_) thread_->waitUntilIdle();
        if (video_) video_->finish();
        if (status_ == Status::writing) av_interleaved_write_frame(muxer_.get(), nullptr);
    }

    bool closeFile(bool discard) {
        if (!io_) return true;
        muxer_->pb = nullptr;
        const int error = io_->flush();
        io_.reset();
        const bool lastBytesLost = !discard && error < 0;
        if (lastBytesLost) fail("Writing to the movie file failed: " + ffmpeg::errorText(error) + ".");
        // A movie in fragments that failed keeps what its whole fragments hold, and plays.
        if (status_ == Status::failed && options_.fragmentSeconds > 0)
            (void)cutToWholeFragments(fd_.get(), file_);
        fd_.reset();
        return !lastBytesLost;
    }

    std::filesystem::path file_;
    std::optional<foundation::MadeFile> made_;  // until startWriting: the file its caller made
    foundation::UniqueFd fd_;
    std::unique_ptr<detail::FileIo> io_;  // the muxer's pb while the file is open
    MovieFileType type_;
    MovieWriterOptions options_;
    ffmpeg::OutputFormatContextPtr muxer_;
    std::unique_ptr<detail::VideoTrack> video_;
    std::unique_ptr<detail::PassthroughTrack> passthrough_;
    std::vector<std::unique_ptr<detail::AudioTrack>> audio_;
    std::vector<std::unique_ptr<detail::PassthroughTrack>> passedSound_;
    std::vector<std::unique_ptr<detail::QueuedInput>>
        queued_;  // the inputs handed out, with a writing thread
    bool optimize_ = false;
    MediaTime sessionStart_ = MediaTime::zero();
    std::optional<MediaTime> sessionEnd_;
    // Which streams have had a packet, until the header of a movie in fragments is written.
    std::vector<bool> startedStreams_;
    bool headerWritten_ = false;
    std::function<void()> readinessHandler_;
    mutable std::mutex mutex_;
    std::atomic<Status> status_ = Status::unknown;
    std::optional<foundation::Error> error_;
    std::unique_ptr<detail::WritingThread> thread_;  // last: stops before the tracks go
};

}  // namespace

namespace {

Result<std::unique_ptr<MovieWriter>> makeWriter(const std::filesystem::path& file,
                                                std::optional<foundation::MadeFile> made, MovieFileType type,
                                                const MovieWriterOptions& options) {
    const char* format = type == MovieFileType::mpeg4 ? "mp4" : "mov";
    AVFormatContext* raw = nullptr;
    const int status = avformat_alloc_output_context2(&raw, nullptr, format, file.c_str());
    ffmpeg::OutputFormatContextPtr muxer(raw);
    if (status < 0 || !muxer)
        return Error{"No " + std::string(format) + " movie can be written: " + ffmpeg::errorText(status) +
                     "."};
    return std::unique_ptr<MovieWriter>(
        new MovieWriterImpl(file, std::move(made), type, options, std::move(muxer)));
}

}  // namespace

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const std::filesystem::path& file,
                                                         MovieFileType type,
                                                         const MovieWriterOptions& options) {
    return makeWriter(file, std::nullopt, type, options);
}

Result<std::unique_ptr<MovieWriter>> MovieWriter::create(foundation::MadeFile made,
                                                         const std::filesystem::path& file,
                                                         MovieFileType type,
                                                         const MovieWriterOptions& options) {
    return makeWriter(file, std::move(made), type, options);
}

}  // namespace kiv::media
