// The segments of a take: starting one (again while its microphone opens with static), throwing an
// attempt away, stopping one, and discarding the take.
#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/capture/recording_completion.hpp"
#include "kiv/recorder/capture/segment_layout.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"

namespace kiv::recorder {

namespace {

using foundation::Error;
using foundation::Status;
using Mode = RecorderModel::Mode;

constexpr double kVerdictWaitSeconds = 2.0;
constexpr double kVerdictPollSeconds = 0.04;
constexpr int kSegmentAttempts = 3;
constexpr std::chrono::seconds kLongestStart{10};

const foundation::CategoryLog& microphoneLog() {
    static const foundation::CategoryLog log("works.kiv.video.recorder", "microphone");
    return log;
}

const char* verdictWord(const std::optional<StaticStartCheck::Verdict>& verdict) {
    if (!verdict) return "too little to tell";
    return *verdict == StaticStartCheck::Verdict::staticNoise ? "static" : "sound";
}

std::filesystem::path segmentFile(const std::filesystem::path& folder, const char* kind, int index) {
    return folder / (std::string(kind) + "-" + std::to_string(index) + ".mov");
}

// "screen-3.mov" gives "screen-3.capture-microphone.m4a".
std::filesystem::path captureMicrophoneFile(const std::filesystem::path& screenMovie) {
    std::filesystem::path copy = screenMovie;
    copy.replace_extension("capture-microphone.m4a");
    return copy;
}

void removeSegmentFileQuietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

Error cameraError(const CameraConfigurationFailure& failure) {
    return Error{description(failure)};
}

// How long ago the movie took its first picture (as the capture thread saw it, not when the main
// thread heard of it), by the system's clock; nothing for a time that is unknown, to come, or older
// than a start may take.
std::chrono::system_clock::duration sinceMovieBegan(
    std::optional<std::chrono::system_clock::time_point> from) {
    if (!from) return {};
    const auto since = std::chrono::system_clock::now() - *from;
    if (since < std::chrono::system_clock::duration{} || since > kLongestStart) return {};
    return since;
}

Status noStop() {
    return Status{};
}

ui::Task<Status> stopScreen(ScreenRecorder& recorder, bool recordsScreen) {
    if (!recordsScreen) co_return noStop();
    // The stream stays open for the next segment; the take's stop closes it.
    co_return co_await recorder.endSegment();
}

ui::Task<> discardListeningCopy(SilentMicWatch& watch, bool removeFiles) {
    if (removeFiles) {
        watch.discardCopy();
    } else {
        (void)watch.finishCopy();
    }
    co_return;
}

}  // namespace

void MainRecorderModel::listeningCopyFailed(const std::filesystem::path& copy, const std::string& failure) {
    if (kept_.screenSegments.empty() || captureMicrophoneFile(kept_.screenSegments.back()) != copy) return;
    screenRecorder().sideFileDidFail(kept_.screenSegments.back(), Error{failure});
}

ui::Task<Status> MainRecorderModel::startSegment() {
    const Phase phaseAtStart = phase_;
    for (int attempt = 0;; ++attempt) {
        const std::size_t cameraSegmentsBefore = kept_.cameraSegments.size();
        {
            Status started = co_await startSegmentOnce();
            if (!started) co_return started;
        }
        // A resumed take's clock runs from here on: the microphone's opening check below runs beside
        // the recording, which the movie holds from its start.
        if (phaseAtStart == Phase::paused && !kept_.timer.isValid()) startTimer();
        if (mode_ == Mode::camera || !screenRecorder().recordedMicrophone()) co_return Status{};
        const bool isStatic = co_await openedWithStatic(attempt);
        if (!isStatic || attempt == kSegmentAttempts - 1 || phase_ != phaseAtStart) co_return Status{};
        co_await throwAwaySegment(kept_.cameraSegments.size() > cameraSegmentsBefore);
    }
}

ui::Task<bool> MainRecorderModel::openedWithStatic(int attempt) {
    const std::shared_ptr<RecordedMicrophone> microphone = screenRecorder().recordedMicrophone();
    const auto readVerdict = [&microphone] {
        std::lock_guard guard(microphone->lock);
        return microphone->check.verdict;
    };
    ui::Scheduler& scheduler = *services_.scheduler;
    const double deadline = scheduler.now() + kVerdictWaitSeconds;
    std::optional<StaticStartCheck::Verdict> verdict;
    while (scheduler.now() < deadline) {
        verdict = readVerdict();
        if (verdict) break;
        co_await scheduler.sleep(kVerdictPollSeconds);
    }
    if (!verdict) verdict = readVerdict();

    const std::string segment = std::to_string(kept_.segmentIndex);
    const std::string number = std::to_string(attempt + 1);
    microphoneLog().info("Segment " + segment + " microphone started as " + verdictWord(verdict) +
                         " (attempt " + number + ")");
    std::string levels;
    {
        std::lock_guard guard(microphone->lock);
        levels = microphone->format.value_or("no buffers") + ": " + microphone->opening.summary();
    }
    microphoneLog().info("Segment " + segment + " microphone's first levels by tenths of a second (attempt " +
                         number + "): " + levels);
    co_return verdict == StaticStartCheck::Verdict::staticNoise;
}

ui::Task<Status> MainRecorderModel::startSegmentOnce() {
    if (!kept_.takeDirectory) co_return Status{};
    const std::filesystem::path folder = *kept_.takeDirectory;
    // The clock counts from the moment the segment's movies begin, not from the ask: the time their
    // captures take to start is in no movie.
    kept_.segmentStartedAt.reset();

    // The camera starts beside the screen, so that both movies begin together.
    const bool recordsCamera = mode_ != Mode::screen && !kept_.cameraFailure && selectedCamera_;
    const std::filesystem::path cameraMovie = segmentFile(folder, "camera", kept_.segmentIndex);
    std::optional<ui::Task<std::optional<Error>>> cameraStart;

    std::optional<Error> screenFailure;
    if (mode_ != Mode::camera && selectedSource_) {
        CaptureSource source = *selectedSource_;
        if (services_.screens) source = source.excludingOwnApplication(*services_.screens);
        const std::filesystem::path movie = segmentFile(folder, "screen", kept_.segmentIndex);
        kept_.screenSegments.push_back(movie);
        std::optional<capture::Microphone> microphone;
        if (selectedMicrophone_ && listeningCopyClosed_) {
            const std::shared_ptr<RecordingCompletion> closed = listeningCopyClosed_;
            (void)co_await closed->wait();
        }
        if (selectedMicrophone_) {
            microphone =
                capture::Microphone{selectedMicrophone_->uniqueID(), selectedMicrophone_->localizedName()};
            silentMicrophone().monitor().startCopy(captureMicrophoneFile(movie), microphone->id);
        }
        auto observer = cursorRecorder().startSegment(segmentLayout(source, screenQuality_));
        ui::Task<Status> screenStart =
            screenRecorder().start(source, movie, frameRate_, maximumRecordingSize(screenQuality_),
                                   microphone, includeSystemAudio_, std::move(observer));
        // A screen capture opened anew (the take's first segment) may take a second and more for its
        // first picture, while the desktop's windows repaint: the camera, made ready meanwhile (its
        // encoders open), begins its movie once the screen's began, or it would hold that time,
        // which is in no screen movie. On the stream a pause kept open both begin together.
        if (recordsCamera)
            cameraStart.emplace(startCameraSegment(cameraMovie, screenRecorder().untilRecording()));
        Status started = co_await std::move(screenStart);
        if (started) {
            kept_.segmentStartedAt = wallNow() - sinceMovieBegan(screenRecorder().startedAt());
        } else {
            screenFailure = started.error();
        }
    }

    if (recordsCamera && !cameraStart) cameraStart.emplace(startCameraSegment(cameraMovie));
    std::optional<Error> cameraFailure;
    if (cameraStart) cameraFailure = co_await std::move(*cameraStart);
    if (screenFailure) {
        co_await cleanUpFailedAttempt();
        // The camera movie that started beside the screen belongs to no segment.
        if (cameraStart && !cameraFailure) removeSegmentFileQuietly(cameraMovie);
        co_return *screenFailure;
    }
    if (recordsCamera) {
        if (cameraFailure) {
            if (mode_ != Mode::camera && kept_.segmentIndex > 0) {
                // The take goes on without the camera.
                kept_.cameraFailure = *cameraFailure;
                (void)co_await cameraRecorder().stop();
                co_await cameraRecorder().shutdown();
                if (!kept_.segmentStartedAt) kept_.segmentStartedAt = wallNow();
                co_return Status{};
            }
            co_await cleanUpFailedAttempt();
            co_return *cameraFailure;
        }
        kept_.cameraSegments.push_back(cameraMovie);
        // The clock counts only what both movies hold: from the later of their first pictures.
        const auto cameraBegan = wallNow() - sinceMovieBegan(cameraRecorder().startedAt());
        if (!kept_.segmentStartedAt || cameraBegan > *kept_.segmentStartedAt)
            kept_.segmentStartedAt = cameraBegan;
        double lead = 0;
        const auto screenStart = screenRecorder().startedAt();
        const auto cameraStart = cameraRecorder().startedAt();
        if (mode_ != Mode::camera && screenStart && cameraStart) {
            lead = std::max(0.0, std::chrono::duration<double>(*cameraStart - *screenStart).count());
        }
        kept_.cameraLeads.push_back(lead);
        kept_.cameraCaptureStarts.push_back(cameraRecorder().startedHostSeconds());
    }
    if (!kept_.segmentStartedAt) kept_.segmentStartedAt = wallNow();
    co_return Status{};
}

ui::Task<std::optional<Error>> MainRecorderModel::startCameraSegment(std::filesystem::path movie,
                                                                     std::optional<ui::Task<>> after) {
    if (Status connected = co_await ensureStartupCameraIsConnected(); !connected) co_return connected.error();
    std::optional<std::string> microphoneID;
    if (mode_ == Mode::camera && selectedMicrophone_) microphoneID = selectedMicrophone_->uniqueID();
    auto configured = co_await cameraRecorder().configure(selectedCamera_->uniqueID(), microphoneID,
                                                          cameraSettings(), false);
    if (!configured) co_return cameraError(configured.error());
    auto started = co_await cameraRecorder().start(movie, std::move(after));
    if (!started) co_return cameraError(started.error());
    co_return std::nullopt;
}

ui::Task<> MainRecorderModel::cleanUpFailedAttempt() {
    cursorRecorder().endSegment();
    co_await screenRecorder().cancel(false);
    (void)silentMicrophone().monitor().copy().finish();
    silentMicrophone().monitor().releaseCopy();
    (void)co_await cameraRecorder().endRecording();
    (void)co_await cameraRecorder().stop();
    co_await cameraRecorder().shutdown();
}

ui::Task<> MainRecorderModel::throwAwaySegment(bool startedWithCamera) {
    // The clock stands still until the next attempt's movie begins.
    kept_.segmentStartedAt.reset();
    cursorRecorder().discardSegment();
    (void)co_await screenRecorder().stop();
    silentMicrophone().discardCopy();
    if (!kept_.screenSegments.empty()) {
        const std::filesystem::path movie = kept_.screenSegments.back();
        kept_.screenSegments.pop_back();
        removeSegmentFileQuietly(movie);
        const auto& copies = screenRecorder().audioCopies();
        if (const auto found = copies.find(movie); found != copies.end()) {
            const AudioCopies removed = found->second;
            screenRecorder().removeAudioCopies(movie);
            removed.remove();
        }
    }
    if (startedWithCamera) {
        (void)co_await cameraRecorder().endRecording();
        if (!kept_.cameraSegments.empty()) {
            removeSegmentFileQuietly(kept_.cameraSegments.back());
            kept_.cameraSegments.pop_back();
        }
        if (!kept_.cameraLeads.empty()) kept_.cameraLeads.pop_back();
        if (!kept_.cameraCaptureStarts.empty()) kept_.cameraCaptureStarts.pop_back();
    }
}

ui::Task<Status> MainRecorderModel::stopSegment() {
    closeSegmentInBackground();
    co_return co_await segmentClosed();
}

void MainRecorderModel::closeSegmentInBackground() {
    auto closing = std::make_shared<RecordingCompletion>();
    segmentsClosing_.push_back(closing);
    // Runs up to its first wait at once: the captures stop here, the files are finished later.
    finishClosing(std::weak_ptr(alive_), closing);
}

ui::Task<Status> MainRecorderModel::segmentClosed() {
    std::optional<Error> failure;
    while (!segmentsClosing_.empty()) {
        const std::shared_ptr<RecordingCompletion> closing = segmentsClosing_.front();
        segmentsClosing_.erase(segmentsClosing_.begin());
        Status closed = co_await closing->wait();
        if (!closed && !failure) failure = closed.error();
    }
    if (failure) co_return *failure;
    co_return Status{};
}

ui::Task<> MainRecorderModel::finishClosing(std::weak_ptr<Alive> alive,
                                            std::shared_ptr<RecordingCompletion> closing) {
    Status finished;
    {
        const auto held = alive.lock();
        if (!held || !held->model) {
            closing->resolve(Status{});
            co_return;
        }
        ui::Task<Status> finishing = held->model->finishSegment();
        finished = co_await std::move(finishing);
    }
    closing->resolve(finished);
    if (finished) co_return;
    // A failure is told on a later turn, once the pause that began the close has been told; by then
    // a stop or discard that took the close over has it as its own. A resume does not: the take
    // that goes on fails as an unexpected stop does.
    {
        const auto held = alive.lock();
        if (!held || !held->model) co_return;
        co_await held->model->services_.scheduler->sleep(0);
    }
    const auto held = alive.lock();
    MainRecorderModel* model = held ? held->model : nullptr;
    if (!model) co_return;
    auto& closings = model->segmentsClosing_;
    const auto found = std::find(closings.begin(), closings.end(), closing);
    if (found == closings.end()) co_return;
    closings.erase(found);
    co_await model->handleUnexpectedStreamStop(finished.error());
}

ui::Task<Status> MainRecorderModel::finishSegment() {
    cursorRecorder().endSegment();
    const Mode mode = mode_;
    // The next segment may start while this one's files are finished: what belongs to this one is
    // taken now. The listening copy ends here too, and is finished on a worker.
    std::optional<std::filesystem::path> segment;
    if (mode != Mode::camera && !kept_.screenSegments.empty()) segment = kept_.screenSegments.back();
    std::shared_ptr<RecordingCompletion> copyClosed;
    std::optional<ui::Task<std::optional<AudioCopies::HostCopy>>> listeningCopy;
    if (segment) {
        copyClosed = std::make_shared<RecordingCompletion>();
        listeningCopyClosed_ = copyClosed;
        listeningCopy.emplace(silentMicrophone().finishCopyAside());
    }
    ui::Task<Status> screenStop = stopScreen(screenRecorder(), mode != Mode::camera);
    // The camera's movie is cut at the same moment as the screen's, before anything is waited for:
    // both then end where the take's clock stopped.
    std::optional<ui::Task<foundation::Expected<void, CameraConfigurationFailure>>> cameraStop;
    if (mode != Mode::screen && !kept_.cameraFailure) {
        cameraStop.emplace(cameraRecorder().stop());
    }
    // The next segment's listening copy waits only for this one's, not for the movies.
    std::optional<AudioCopies::HostCopy> listened;
    if (listeningCopy) {
        listened = co_await std::move(*listeningCopy);
        if (listeningCopyClosed_ == copyClosed) listeningCopyClosed_.reset();
        copyClosed->resolve(Status{});
    }
    std::optional<Error> cameraFailure;
    if (cameraStop) {
        auto stopped = co_await std::move(*cameraStop);
        if (!stopped) cameraFailure = cameraError(stopped.error());
    }
    std::optional<Error> screenFailure;
    {
        Status stopped = co_await std::move(screenStop);
        if (!stopped) screenFailure = stopped.error();
    }
    // Kept once the screen's own copies are in, which replace the segment's entry.
    if (segment) screenRecorder().keepCaptureCopy(listened, *segment);
    if (screenFailure) co_return *screenFailure;
    if (cameraFailure) {
        if (mode == Mode::camera) co_return *cameraFailure;
        kept_.cameraFailure = *cameraFailure;
    }
    co_return Status{};
}

void MainRecorderModel::forgetSegments() {
    kept_.screenSegments.clear();
    kept_.cameraSegments.clear();
    kept_.cameraLeads.clear();
    kept_.cameraCaptureStarts.clear();
    kept_.cameraFailure.reset();
    cursorRecorder().reset();
}

ui::Task<> MainRecorderModel::discardTake(bool keepingCameraWarm, bool removeFiles) {
    kept_.timer.invalidate();
    kept_.segmentStartedAt.reset();
    const std::optional<std::filesystem::path> folder = std::exchange(kept_.takeDirectory, std::nullopt);
    // A segment still being finished is let finish before its engines are cancelled.
    (void)co_await segmentClosed();
    if (removeFiles) {
        for (const auto& movie : kept_.screenSegments) {
            const auto& copies = screenRecorder().audioCopies();
            if (const auto found = copies.find(movie); found != copies.end()) {
                const AudioCopies removed = found->second;
                screenRecorder().removeAudioCopies(movie);
                removed.remove();
            }
        }
    }
    forgetSegments();

    ui::Task<> screenCancel = screenRecorder().cancel(removeFiles);
    ui::Task<> listeningCopy = discardListeningCopy(silentMicrophone(), removeFiles);
    if (keepingCameraWarm) {
        (void)co_await cameraRecorder().endRecording();
    } else if (removeFiles) {
        (void)co_await cameraRecorder().stop();
        co_await cameraRecorder().shutdown();
    } else {
        (void)co_await cameraRecorder().endRecording();
        (void)co_await cameraRecorder().stop();
        co_await cameraRecorder().shutdown();
    }
    co_await std::move(screenCancel);
    co_await std::move(listeningCopy);

    if (removeFiles && folder) {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }
}

}  // namespace kiv::recorder
