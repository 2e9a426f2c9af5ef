#include "kiv/recorder/capture/screen_recorder.hpp"

#include <unistd.h>

#include <system_error>

#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/capture/screen_quality.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/resume_once.hpp"

namespace kiv::recorder {

using foundation::Error;
using foundation::Status;

// What the stream's callbacks reach the recorder through: cleared when the recorder goes, so a
// callback that arrives later finds nobody.
struct ScreenRecorder::Link {
    ScreenRecorder* recorder = nullptr;
};

namespace {

// Runs `work` with the recorder on the main thread, if it is still there.
template <class L, class F>
void onMain(const std::weak_ptr<L>& weakLink, F work) {
    ui::postToMainThread([weakLink, work = std::move(work)]() mutable {
        auto link = weakLink.lock();
        if (link && link->recorder) work(*link->recorder);
    });
}

}  // namespace

ScreenRecorder::ScreenRecorder(std::shared_ptr<capture::CaptureStreamMaker> streams, ui::Scheduler& scheduler,
                               CopierMaker copiers)
    : streams_(std::move(streams)),
      scheduler_(scheduler),
      copiers_(std::move(copiers)),
      link_(std::make_shared<Link>(Link{this})),
      started_(std::make_shared<RecordingCompletion>()),
      completed_(std::make_shared<RecordingCompletion>()) {}

ScreenRecorder::~ScreenRecorder() {
    link_->recorder = nullptr;
}

Error ScreenRecorder::cancellationError() {
    return Error{"The operation was cancelled."};
}

ui::Task<Status> ScreenRecorder::start(CaptureSource source, std::filesystem::path destination, int frameRate,
                                       foundation::Size maximumSize,
                                       std::optional<capture::Microphone> microphone, bool systemAudio,
                                       std::shared_ptr<RecordingFrameObserver> metadata) {
    started_ = std::make_shared<RecordingCompletion>();
    completed_ = std::make_shared<RecordingCompletion>();
    isStopping_ = false;
    startedAt_.reset();

    const capture::ContentFilter filter = source.filter();
    foundation::Size content = filter.contentRect().size;
    std::optional<foundation::Rect> sourceRect;
    if (const auto* area = source.asArea()) {
        const foundation::Rect rect = area->area.rect.standardized();
        content = rect.size;
        sourceRect = rect;
    }
    const double scale = filter.pointPixelScale();
    const RecordingSize size = recordingSize({content.width * scale, content.height * scale}, maximumSize);

    capture::StreamConfiguration configuration;
    configuration.width = size.width;
    configuration.height = size.height;
    configuration.minimumFrameInterval = 1.0 / std::max(frameRate, 1);
    configuration.queueDepth = 6;
    configuration.showsCursor = false;
    configuration.capturesAudio = systemAudio;
    configuration.excludesCurrentProcessAudio = true;
    if (microphone) configuration.microphoneID = microphone->id;
    configuration.sourceRect = sourceRect;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;

    capture::RecordingOutputConfiguration outputConfiguration;
    outputConfiguration.outputURL = destination;
    outputConfiguration.fileType = media::MovieFileType::quickTimeMovie;
    outputConfiguration.videoCodec = media::VideoCodecType::h264;
    // Fragments of about a second: a killed process leaves a movie that plays to within a second of its end.
    outputConfiguration.fragmentSeconds = kFragmentSeconds;

    // The callbacks only read the time and move to the main thread.
    const std::weak_ptr<Link> link(link_);
    capture::RecordingOutputDelegate delegate;
    delegate.didStart = [link](const capture::RecordingOutput& output) {
        // When the movie's first picture was taken, not when the writer got to it.
        const auto at = std::chrono::system_clock::now() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(output.secondsSinceStart().value_or(0)));
        onMain(link,
               [id = output.identity(), at](ScreenRecorder& recorder) { recorder.outputDidStart(id, at); });
    };
    delegate.didFinish = [link](const capture::RecordingOutput& output) {
        onMain(link, [id = output.identity()](ScreenRecorder& recorder) { recorder.outputDidFinish(id); });
    };
    delegate.didFail = [link](const capture::RecordingOutput& output, Error error) {
        onMain(link, [id = output.identity(), error](ScreenRecorder& recorder) {
            recorder.outputDidFail(id, error);
        });
    };
    auto stopped = [link](const capture::CaptureStream& stream, Error error) {
        onMain(link, [id = stream.identity(), error](ScreenRecorder& recorder) {
            recorder.streamDidStop(id, error);
        });
    };

    // The stream a paused take kept open serves the same source and settings; another is closed.
    std::shared_ptr<capture::CaptureStream> stream;
    if (idleStream_ && idleFilter_ == filter && idleConfiguration_ == configuration) {
        stream = std::exchange(idleStream_, nullptr);
    } else {
        co_await closeStream();
    }
    const bool warm = stream != nullptr;
    if (!stream) {
        if (!streams_) co_return Error{"The screen cannot be captured on this system."};
        auto made = streams_->makeStream(filter, configuration, stopped);
        if (!made) co_return made.error();
        stream = std::move(*made);
        ++streamsMade_;
    }
    auto output = std::make_shared<capture::RecordingOutput>(outputConfiguration, std::move(delegate));

    if (metadata) {
        RecordingFrameObserver* observer = metadata.get();
        Status attached = stream->addScreenOutput(
            [observer](const capture::ScreenFrame& frame, capture::CaptureOutputType type) {
                observer->didOutput(frame, type);
            },
            metadata->queue());
        if (!attached) co_return attached.error();
    }

    std::shared_ptr<RecordedMicrophone> copier;
    if (microphone && copiers_) copier = copiers_(destination, systemAudio);
    if (copier) {
        copier->setStreamClock(stream->synchronizationClock());
        // A copy that cannot be written fails the recording as the movie's own failure would.
        copier->onWriteFailure = [link, id = output->identity()](const std::string& failure) {
            onMain(link, [id, error = Error{failure}](ScreenRecorder& recorder) {
                recorder.outputDidFail(id, error);
            });
        };
        RecordedMicrophone* target = copier.get();
        auto deliver = [target](const media::AudioSampleBuffer& buffer, capture::CaptureOutputType type) {
            target->didOutputSound(buffer, type);
        };
        const bool microphoneAttached =
            bool(stream->addSoundOutput(capture::CaptureOutputType::microphone, deliver, copier->queue()));
        const bool attached = microphoneAttached &&
                              (!systemAudio || bool(stream->addSoundOutput(capture::CaptureOutputType::audio,
                                                                           deliver, copier->queue())));
        if (!attached) {
            // The segment goes on without side copies; the stream keeps no output of the copier.
            if (microphoneAttached) (void)stream->removeSoundOutput(capture::CaptureOutputType::microphone);
            copier.reset();
        }
    }

    if (Status attached = stream->addRecordingOutput(output); !attached) co_return attached.error();

    stream_ = stream;
    streamFilter_ = filter;
    streamConfiguration_ = configuration;
    output_ = output;
    metadataOutput_ = metadata;
    destination_ = destination;
    recordedMicrophone_ = copier;

    // The waits keep their own references: a later start replaces the recorder's.
    auto started = started_;
    std::shared_ptr<RecordingCompletion> fresh;
    Status outcome;
    if (!warm) {
        fresh = std::make_shared<RecordingCompletion>();
        freshStart_ = fresh;
        ui::ResumeOnce<Status> captureStarted;
        stream->startCapture([captureStarted](Status status) { captureStarted.resume(std::move(status)); });
        outcome = co_await captureStarted;
    }
    if (outcome) {
        // A capture layer that never reports the start would leave the start waiting for ever.
        ui::Timer watchdog =
            scheduler_.oneShot(kWatchdogSeconds, [started] { started->resolve(Error{kDidNotStart}); });
        outcome = co_await started->wait();
        watchdog.invalidate();
    }
    if (fresh) {
        if (freshStart_ == fresh) freshStart_.reset();
        fresh->resolve(Status{});
    }
    co_return outcome;
}

ui::Task<> ScreenRecorder::untilRecording() {
    const auto fresh = freshStart_;
    if (fresh) (void)co_await fresh->wait();
}

ui::Task<Status> ScreenRecorder::stopCapture(std::shared_ptr<capture::CaptureStream> stream) {
    ui::ResumeOnce<Status> stopped;
    stream->stopCapture([stopped](Status status) { stopped.resume(std::move(status)); });
    co_return co_await stopped;
}

ui::Task<Status> ScreenRecorder::waitForStop(std::shared_ptr<RecordingCompletion> completed) {
    ui::Timer watchdog =
        scheduler_.oneShot(kWatchdogSeconds, [completed] { completed->resolve(Error{kDidNotFinish}); });
    Status outcome = co_await completed->wait();
    watchdog.invalidate();
    co_return outcome;
}

ui::Task<Status> ScreenRecorder::stop() {
    Status ended = co_await endSegment();
    co_await closeStream();
    co_return ended;
}

ui::Task<Status> ScreenRecorder::endSegment() {
    if (!stream_) co_return Status{};
    const auto stream = stream_;
    const auto output = output_;
    const auto observer = metadataOutput_;
    const auto copier = recordedMicrophone_;
    const auto destination = destination_;
    const auto completed = completed_;
    isStopping_ = true;

    // The movie ends at the last picture taken by now; the stream stays open for the next segment
    // unless the output could not be taken from it.
    bool detached = false;
    if (!completed->isSettled() && output) detached = bool(stream->removeRecordingOutput(*output));
    if (!completed->isSettled() && !detached) {
        Status stopped = co_await stopCapture(stream);
        if (!stopped) completed->resolve(stopped.error());
    }
    if (observer) (void)stream->removeScreenOutput();
    if (copier) detachCopier(*stream);
    const uint64_t ending = output ? output->identity() : 0;
    if (output) ending_[ending] = completed;
    if (detached) {
        idleStream_ = stream;
        idleFilter_ = streamFilter_;
        idleConfiguration_ = streamConfiguration_;
    }
    releaseSession();

    std::optional<Error> stopError;
    {
        Status waited = co_await waitForStop(completed);
        if (!waited) stopError = waited.error();
    }
    ending_.erase(ending);
    if (!detached) (void)co_await stopCapture(stream);

    if (copier && destination) {
        // Draining the copies' encoders and closing their files is no work for the main loop.
        auto finishing = ui::onWorker([copier] { return copier->finishCopies(); });
        audioCopies_[*destination] = co_await finishing;
    }

    if (stopError) {
        if (destination && isPlayableMovie(*destination)) {
            const std::string line =
                "Recorder stop error ignored because movie finalized cleanly: " + stopError->message + "\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            co_return Status{};
        }
        co_return *stopError;
    }
    co_return Status{};
}

ui::Task<> ScreenRecorder::closeStream() {
    if (!idleStream_) co_return;
    const auto stream = std::exchange(idleStream_, nullptr);
    idleFilter_.reset();
    (void)co_await stopCapture(stream);
}

ui::Task<> ScreenRecorder::cancel(bool removeCopies) {
    const auto copier = recordedMicrophone_;
    isStopping_ = true;
    ui::Task<> idle = closeStream();
    if (!stream_) {
        clearSession();
        co_await std::move(idle);
        co_return;
    }
    const auto stream = stream_;
    const auto observer = metadataOutput_;  // lives until the capture has stopped
    clearSession();
    (void)co_await stopCapture(stream);
    // The stream may outlive the observer (the stop's own wait still holds it): its outputs go first,
    // or its end would wait on the observer's queue after that is gone.
    if (observer) (void)stream->removeScreenOutput();
    if (copier) {
        detachCopier(*stream);
        const AudioCopies copies = copier->finishCopies();
        if (removeCopies) copies.remove();
    }
    co_await std::move(idle);
}

void ScreenRecorder::keepCaptureCopy(const std::optional<AudioCopies::HostCopy>& copy,
                                     const std::filesystem::path& segment) {
    if (!copy) return;
    audioCopies_[segment].captureMicrophone = copy;
}

void ScreenRecorder::detachCopier(capture::CaptureStream& stream) {
    // The stream hands sound to the copier's queue until its outputs go; they go before the copier
    // does. A type that was never attached is refused, which changes nothing.
    (void)stream.removeSoundOutput(capture::CaptureOutputType::microphone);
    (void)stream.removeSoundOutput(capture::CaptureOutputType::audio);
}

void ScreenRecorder::releaseSession() {
    const auto started = started_;
    started->resolve(cancellationError());
    completed_ = std::make_shared<RecordingCompletion>();
    stream_.reset();
    streamFilter_.reset();
    output_.reset();
    metadataOutput_.reset();
    destination_.reset();
    recordedMicrophone_.reset();
}

void ScreenRecorder::clearSession() {
    // Settling may resume a waiting start or stop: they hold their own references.
    const auto started = started_;
    const auto completed = completed_;
    started->resolve(cancellationError());
    completed->resolve(cancellationError());
    stream_.reset();
    streamFilter_.reset();
    output_.reset();
    metadataOutput_.reset();
    destination_.reset();
    recordedMicrophone_.reset();
}

void ScreenRecorder::outputDidStart(uint64_t output, std::chrono::system_clock::time_point at) {
    if (!output_ || output_->identity() != output) return;
    startedAt_ = at;
    const auto started = started_;
    started->resolve(Status{});
}

void ScreenRecorder::outputDidFinish(uint64_t output) {
    if (const auto found = ending_.find(output); found != ending_.end()) {
        const auto completed = found->second;
        completed->resolve(Status{});
        return;
    }
    if (!output_ || output_->identity() != output) return;
    const auto started = started_;
    const auto completed = completed_;
    started->resolve(cancellationError());
    completed->resolve(Status{});
}

void ScreenRecorder::outputDidFail(uint64_t output, const Error& error) {
    if (const auto found = ending_.find(output); found != ending_.end()) {
        const auto completed = found->second;
        completed->resolve(error);
        return;
    }
    if (!output_ || output_->identity() != output) return;
    failed(error);
}

void ScreenRecorder::sideFileDidFail(const std::filesystem::path& segment, const Error& error) {
    if (!output_ || destination_ != segment) return;
    failed(error);
}

void ScreenRecorder::streamDidStop(uint64_t stream, const Error& error) {
    if (idleStream_ && idleStream_->identity() == stream) {
        // An open stream that failed between segments is not used again; a movie it still finishes
        // says so itself.
        idleStream_.reset();
        idleFilter_.reset();
        return;
    }
    if (!stream_ || stream_->identity() != stream) return;
    failed(error);
}

void ScreenRecorder::failed(const Error& error) {
    const bool unexpected = !isStopping_ && !completed_->isSettled();
    const auto started = started_;
    const auto completed = completed_;
    started->resolve(error);
    completed->resolve(error);
    if (unexpected && onUnexpectedStop) onUnexpectedStop(error);
}

bool ScreenRecorder::isPlayableMovie(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return false;
    auto movie = media::MovieReader::open(file);
    if (!movie) return false;
    if (movie->tracks(media::MediaType::video).empty()) return false;
    const foundation::MediaTime duration = movie->duration();
    return duration.isNumeric() && duration.seconds() > 0;
}

}  // namespace kiv::recorder
