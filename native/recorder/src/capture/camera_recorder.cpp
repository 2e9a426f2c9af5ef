#include "kiv/recorder/capture/camera_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <utility>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/capture/camera_capture_report.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/resume_once.hpp"

namespace kiv::recorder {

using foundation::Error;
using foundation::Status;

// What the movie output's callbacks reach the engine through: cleared when the engine goes, so a
// callback that arrives later finds nobody.
struct SessionCameraRecorder::Link {
    SessionCameraRecorder* recorder = nullptr;
};

namespace {

// A first picture said to be older than this is taken for a clock that went wrong.
constexpr double kLongestLag = 10.0;

Error cameraError(CameraError error) {
    return Error{std::string(cameraErrorDescription(error))};
}

// Runs `work` on `queue` and continues on the main thread with what it gave. Callers make the task
// in a statement of its own and await it in the next, so that no temporary (the work's captures)
// lives across the suspension.
template <class T, class F>
ui::Task<T> runOn(foundation::SerialQueue& queue, F work) {
    ui::ResumeOnce<T> done;
    queue.async([done, work = std::move(work)]() mutable { done.resume(work()); });
    co_return co_await done;
}

}  // namespace

std::string CameraConfigurationSignature::text() const {
    return cameraID + ":" + microphoneID.value_or("none") + ":" +
           std::string(cameraQualityRawValue(settings.quality)) + ":" + std::to_string(settings.frameRate) +
           ":" + std::string(cameraCodecRawValue(settings.codec));
}

// Notes the callback's times where they arrive and hands the rest to the main thread, tagged with
// the recording it belongs to.
class SessionCameraRecorder::Observer final : public capture::MovieRecordingObserver {
  public:
    Observer(std::weak_ptr<Link> link, uint64_t recording, std::shared_ptr<const capture::CaptureClock> clock)
        : link_(std::move(link)), recording_(recording), clock_(std::move(clock)) {}

    void recordingStarted(const std::filesystem::path&,
                          const foundation::MediaTime& firstSampleTime) override {
        // When the movie's first picture was taken, not when the writer got to it.
        auto at = std::chrono::system_clock::now();
        if (clock_ && firstSampleTime.isNumeric()) {
            const double since = (clock_->now() - firstSampleTime).seconds();
            if (std::isfinite(since) && since > 0 && since < kLongestLag)
                at -= std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(since));
        }
        const std::optional<double> hostSeconds = CameraAlignment::hostSeconds(firstSampleTime, clock_.get());
        onMain([recording = recording_, at, hostSeconds](SessionCameraRecorder& recorder) {
            recorder.recordingStarted(recording, at, hostSeconds);
        });
    }

    void recordingFinished(const std::filesystem::path&, const std::optional<Error>& error,
                           bool finishedSuccessfully) override {
        onMain([recording = recording_, failed = failure(error, finishedSuccessfully)](
                   SessionCameraRecorder& recorder) { recorder.recordingFinished(recording, failed); });
    }

    void writingFailed(const std::filesystem::path&, const Error& error) override {
        onMain([recording = recording_, error](SessionCameraRecorder& recorder) {
            if (recording == recorder.recording_ && recorder.onWriteFailure) recorder.onWriteFailure(error);
        });
    }

  private:
    template <class F>
    void onMain(F work) {
        ui::postToMainThread([weakLink = link_, work = std::move(work)]() mutable {
            auto link = weakLink.lock();
            if (link && link->recorder) work(*link->recorder);
        });
    }

    std::weak_ptr<Link> link_;
    uint64_t recording_;
    std::shared_ptr<const capture::CaptureClock> clock_;
};

SessionCameraRecorder::SessionCameraRecorder(std::shared_ptr<capture::CaptureSession> session,
                                             std::shared_ptr<const capture::CaptureDeviceDirectory> devices,
                                             ui::Scheduler& scheduler, CameraEncoderProbe encoderProbe)
    : session_(std::move(session)),
      devices_(std::move(devices)),
      scheduler_(scheduler),
      encoderProbe_(std::move(encoderProbe)),
      link_(std::make_shared<Link>(Link{this})),
      output_(session_->makeMovieFileOutput()) {}

SessionCameraRecorder::~SessionCameraRecorder() {
    link_->recorder = nullptr;
    queue_.sync([this] {
        if (signalOutput_) signalOutput_->setFrameHandler({}, nullptr);
    });
}

std::optional<Error> SessionCameraRecorder::failure(const std::optional<Error>& error,
                                                    bool finishedSuccessfully) {
    if (!error || finishedSuccessfully) return std::nullopt;
    return error;
}

std::optional<uint32_t> SessionCameraRecorder::signalPixelFormat(const std::vector<uint32_t>& offered) {
    for (const uint32_t wanted : {foundation::fourCharCode("420v"), foundation::fourCharCode("420f"),
                                  foundation::fourCharCode("BGRA")}) {
        if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
    }
    return std::nullopt;
}

ui::Task<SessionCameraRecorder::Outcome> SessionCameraRecorder::configure(
    std::string cameraID, std::optional<std::string> microphoneID, CameraRecordingSettings settings,
    bool force) {
    // The queue's work is made outside the coroutine, so that no aggregate is built in its frame.
    return finishConfigure(
        runOn<Outcome>(queue_, applyWork(std::move(cameraID), std::move(microphoneID), settings, force)),
        settings.codec);
}

std::function<SessionCameraRecorder::Outcome()> SessionCameraRecorder::applyWork(
    std::string cameraID, std::optional<std::string> microphoneID, const CameraRecordingSettings& settings,
    bool force) {
    CameraConfigurationSignature signature;
    signature.cameraID = std::move(cameraID);
    signature.microphoneID = std::move(microphoneID);
    signature.settings = settings;
    return [this, signature = std::move(signature), force]() -> Outcome {
        if (!force && configuredSignature_ == signature) return {};
        configuredSignature_.reset();
        Outcome outcome =
            CameraConfiguration::apply(*session_, *devices_, output_, signature.cameraID,
                                       signature.microphoneID, signature.settings, encoderProbe_);
        if (outcome) configuredSignature_ = signature;
        return outcome;
    };
}

ui::Task<SessionCameraRecorder::Outcome> SessionCameraRecorder::finishConfigure(ui::Task<Outcome> applying,
                                                                                CameraCodec codec) {
    Outcome applied = co_await std::move(applying);
    if (!applied) co_return applied.error();
    recordingCodec_ = codec;
    co_return Outcome{};
}

ui::Task<> SessionCameraRecorder::startPreview() {
    auto queued = runOn<bool>(queue_, [this] {
        if (!session_->isRunning()) session_->start();
        return true;
    });
    (void)co_await std::move(queued);
}

ui::Task<SessionCameraRecorder::Outcome> SessionCameraRecorder::start(std::filesystem::path destination,
                                                                      std::optional<ui::Task<>> beginAfter) {
    recordingURL_ = destination;
    startedAt_.reset();
    startedHostSeconds_.reset();
    started_ = std::make_shared<RecordingCompletion>();
    completed_ = std::make_shared<RecordingCompletion>();
    const uint64_t recording = ++recording_;
    // The waits keep their own references: a later start replaces the engine's.
    const auto started = started_;
    const auto completed = completed_;

    // A recording that waits is prepared now: its encoders open while it waits, and its movie can
    // begin with the first picture once the wait is over, instead of the time the encoders take. One
    // whose wait is over already (a stream kept open) starts at once.
    const bool held = beginAfter && !beginAfter->isReady();
    auto queued = runOn<bool>(queue_, [this, destination, recording, held] {
        if (!session_->isRunning()) session_->start();
        auto observer = std::make_shared<Observer>(link_, recording, session_->clock());
        if (held) {
            output_->prepareRecording(destination, std::move(observer));
        } else {
            output_->startRecording(destination, std::move(observer));
        }
        return true;
    });
    (void)co_await std::move(queued);
    if (beginAfter) {
        co_await std::move(*beginAfter);
        // A later start may have taken the output meanwhile: it begins on its own.
        if (held && recording == recording_) queue_.async([this] { output_->beginRecording(); });
    }
    ui::Timer watchdog = scheduler_.oneShot(kWatchdogSeconds, [started, completed] {
        started->resolve(cameraError(CameraError::didNotStart));
        completed->resolve(cameraError(CameraError::didNotStart));
    });
    Status outcome = co_await started->wait();
    watchdog.invalidate();
    if (!outcome) co_return outcome.error();
    co_return Outcome{};
}

ui::Task<foundation::Expected<bool, SessionCameraRecorder::Failure>> SessionCameraRecorder::endRecording() {
    if (!completed_) co_return false;
    const auto completed = completed_;
    const uint64_t recording = recording_;
    ending_[recording] = completed;
    // The movie ends now, however long the queue takes to get to the output: what it holds after
    // this moment is time the take did not count.
    const std::shared_ptr<const capture::CaptureClock> clock = session_->clock();
    const foundation::MediaTime cutAt = clock ? clock->now() : foundation::MediaTime::invalid();
    // The output is asked to stop whenever it still records, also when a watchdog has settled the
    // recording already: a camera that starts late would otherwise keep writing.
    auto queued = runOn<bool>(queue_, [this, cutAt] {
        const bool recording = output_->isRecording();
        if (recording && cutAt.isNumeric()) {
            output_->stopRecordingAt(cutAt);
        } else if (recording) {
            output_->stopRecording();
        }
        return recording;
    });
    const bool wasRecording = co_await std::move(queued);
    // Stopped on its own, and no finish callback told.
    if (!wasRecording) completed->resolve(cameraError(CameraError::endedEarly));

    // A movie still being finished is waited for however long it takes: the watchdog gives up only
    // on an output that has stopped without telling.
    std::optional<ui::Timer> watchdog;
    armEndWatchdog(completed, watchdog);
    Status outcome = co_await completed->wait();
    if (watchdog) watchdog->invalidate();
    ending_.erase(recording);
    if (completed_ == completed) {
        started_.reset();
        completed_.reset();
    }
    if (!outcome) co_return Failure(outcome.error());
    co_return true;
}

void SessionCameraRecorder::armEndWatchdog(const std::shared_ptr<RecordingCompletion>& completed,
                                           std::optional<ui::Timer>& watchdog) {
    const std::weak_ptr<Link> weakLink(link_);
    watchdog = scheduler_.oneShot(kWatchdogSeconds, [this, weakLink, completed, &watchdog] {
        const auto link = weakLink.lock();
        if (!link || !link->recorder || completed->isSettled()) return;
        // Asked on the queue, behind any finishing work there; a finish callback that was on its
        // way has then reached the main thread first.
        queue_.async([this, weakLink, completed, &watchdog] {
            const bool finishing = output_->isRecording();
            ui::postToMainThread([this, weakLink, completed, &watchdog, finishing] {
                const auto link = weakLink.lock();
                if (!link || !link->recorder || completed->isSettled()) return;
                if (finishing)
                    armEndWatchdog(completed, watchdog);
                else
                    completed->resolve(Error{kDidNotFinish});
            });
        });
    });
}

ui::Task<SessionCameraRecorder::Outcome> SessionCameraRecorder::stop() {
    // The movie of this recording: the next one may have started by the time this one is finished.
    const std::optional<std::filesystem::path> movie = recordingURL_;
    const std::optional<CameraCodec> codec = recordingCodec_;
    auto ended = co_await endRecording();
    if (!ended) co_return ended.error();
    if (!*ended || !movie || !codec) co_return Outcome{};
    auto queued = runOn<Outcome>(queue_, [movie = *movie, codec = *codec] {
        return CameraConfiguration::verifyRecording(movie, codec);
    });
    co_return co_await std::move(queued);
}

ui::Task<> SessionCameraRecorder::shutdown() {
    auto queued = runOn<bool>(queue_, [this] {
        if (session_->isRunning()) session_->stop();
        configuredSignature_.reset();
        return true;
    });
    (void)co_await std::move(queued);
}

ui::Task<std::shared_ptr<CameraSignalProbe>> SessionCameraRecorder::beginVideoSignalCheck() {
    co_await endVideoSignalCheck();
    auto probe = std::make_shared<CameraSignalProbe>();
    auto queued = runOn<bool>(queue_, [this, probe] {
        auto output = session_->makeFrameOutput();
        session_->beginChanges();
        if (!output || !session_->canAddOutput(output)) {
            session_->commitChanges();
            return false;
        }
        session_->addOutput(output);
        const std::optional<uint32_t> format = signalPixelFormat(output->pixelFormats());
        if (!format) {
            session_->removeOutput(output);
            session_->commitChanges();
            return false;
        }
        output->setPixelFormat(*format);
        output->setDropsLateFrames(true);
        output->setFrameHandler([probe](const capture::VideoFrameView& frame) { probe->receive(frame); },
                                &queue_);
        signalOutput_ = output;
        session_->commitChanges();
        if (!session_->isRunning()) session_->start();
        return true;
    });
    const bool attached = co_await std::move(queued);
    if (!attached) co_return std::shared_ptr<CameraSignalProbe>();
    co_return probe;
}

ui::Task<> SessionCameraRecorder::endVideoSignalCheck() {
    auto queued = runOn<bool>(queue_, [this] {
        if (!signalOutput_) return true;
        const auto output = std::exchange(signalOutput_, nullptr);
        output->setFrameHandler({}, nullptr);
        // A configuration applied meanwhile may have removed it already.
        const auto outputs = session_->outputs();
        if (std::find(outputs.begin(), outputs.end(), std::shared_ptr<capture::CaptureOutput>(output)) !=
            outputs.end()) {
            session_->beginChanges();
            session_->removeOutput(output);
            session_->commitChanges();
        }
        return true;
    });
    (void)co_await std::move(queued);
}

ui::Task<foundation::Expected<std::string, CameraError>> SessionCameraRecorder::captureReport(
    std::string cameraID) {
    using Report = foundation::Expected<std::string, CameraError>;
    auto queued = runOn<Report>(queue_, [this, cameraID]() -> Report {
        const auto camera = devices_->camera(cameraID);
        if (!camera) return CameraError::unavailable;
        auto text = CameraCaptureReport::of(*camera).text();
        // The report holds only numbers and the camera's own texts, which the writer repairs.
        if (!text) return CameraError::unavailable;
        return std::move(*text);
    });
    co_return co_await std::move(queued);
}

void SessionCameraRecorder::recordingStarted(uint64_t recording, std::chrono::system_clock::time_point at,
                                             std::optional<double> hostSeconds) {
    // A callback of an earlier recording of the reused output changes nothing of this one.
    if (recording != recording_) return;
    startedAt_ = at;
    startedHostSeconds_ = hostSeconds;
    if (const auto started = started_) started->resolve(Status{});
}

void SessionCameraRecorder::recordingFinished(uint64_t recording, std::optional<Error> failed) {
    if (recording != recording_) {
        // An earlier recording whose movie was finished behind the current one.
        if (const auto found = ending_.find(recording); found != ending_.end()) {
            const auto completed = found->second;
            completed->resolve(failed ? Status(*failed) : Status{});
        }
        return;
    }
    // Settling resumes the waiters, who may drop the engine's references.
    const auto started = started_;
    const auto completed = completed_;
    if (started && !started->isSettled()) {
        started->resolve(failed ? *failed : cameraError(CameraError::endedEarly));
    }
    if (completed) completed->resolve(failed ? Status(*failed) : Status{});
}

}  // namespace kiv::recorder
