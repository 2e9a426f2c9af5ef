// The segments of a take: starting one (again while its microphone opens with static), throwing an
// attempt away, stopping one, and discarding the take.
#include "kiv/recorder/session/take.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/capture/cursor_recorder.hpp"
#include "kiv/recorder/capture/recording_completion.hpp"
#include "kiv/recorder/capture/segment_layout.hpp"

namespace kiv::recorder {

namespace {

using foundation::Error;
using foundation::Status;
using Phase = RecorderModel::Phase;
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

void Take::listeningCopyFailed(const std::filesystem::path& copy, const std::string& failure) {
    if (state_.screenSegments.empty() || captureMicrophoneFile(state_.screenSegments.back()) != copy) return;
    model_.screenRecorder().sideFileDidFail(state_.screenSegments.back(), Error{failure});
}

ui::Task<Status> Take::startSegment() {
    const Phase phaseAtStart = model_.phase();
    for (int attempt = 0;; ++attempt) {
        const std::size_t cameraSegmentsBefore = state_.cameraSegments.size();
        {
            Status started = co_await startSegmentOnce();
            if (!started) co_return started;
        }
        // A resumed take's clock runs from here on: the microphone's opening check below runs beside
        // the recording, which the movie holds from its start.
        if (phaseAtStart == Phase::paused && !state_.timer.isValid()) startTimer();
        if (model_.mode() == Mode::camera || !model_.screenRecorder().recordedMicrophone())
            co_return Status{};
        const bool isStatic = co_await openedWithStatic(attempt);
        if (!isStatic || attempt == kSegmentAttempts - 1 || model_.phase() != phaseAtStart)
            co_return Status{};
        co_await throwAwaySegment(state_.cameraSegments.size() > cameraSegmentsBefore);
    }
}

ui::Task<bool> Take::openedWithStatic(int attempt) {
    const std::shared_ptr<RecordedMicrophone> microphone = model_.screenRecorder().recordedMicrophone();
    const auto readVerdict = [&microphone] {
        std::lock_guard guard(microphone->lock);
        return microphone->check.verdict;
    };
    ui::Scheduler& scheduler = scheduler_;
    const double deadline = scheduler.now() + kVerdictWaitSeconds;
    std::optional<StaticStartCheck::Verdict> verdict;
    while (scheduler.now() < deadline) {
        verdict = readVerdict();
        if (verdict) break;
        co_await sleeps_.sleep(kVerdictPollSeconds);
    }
    if (!verdict) verdict = readVerdict();

    const std::string segment = std::to_string(state_.segmentIndex);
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

ui::Task<Status> Take::startSegmentOnce() {
    if (!state_.takeDirectory) co_return Status{};
    // Through the held folder: whatever took its name meanwhile is never written into.
    const std::filesystem::path folder = folderForFiles();
    // The clock counts from the moment the segment's movies begin, not from the ask: the time their
    // captures take to start is in no movie.
    state_.segmentStartedAt.reset();

    // The camera starts beside the screen, so that both movies begin together.
    const bool recordsCamera =
        model_.mode() != Mode::screen && !state_.cameraFailure && model_.selectedCamera();
    const std::filesystem::path cameraMovie = segmentFile(folder, "camera", state_.segmentIndex);
    std::optional<ui::Task<std::optional<Error>>> cameraStart;

    std::optional<Error> screenFailure;
    if (model_.mode() != Mode::camera && model_.selectedSource()) {
        CaptureSource source = *model_.selectedSource();
        if (services_.screens) source = source.excludingOwnApplication(*services_.screens);
        const std::filesystem::path movie = segmentFile(folder, "screen", state_.segmentIndex);
        state_.screenSegments.push_back(movie);
        std::optional<capture::Microphone> microphone;
        if (model_.selectedMicrophone() && listeningCopyClosed_) {
            const std::shared_ptr<RecordingCompletion> closed = listeningCopyClosed_;
            (void)co_await closed->wait();
        }
        if (model_.selectedMicrophone()) {
            microphone = capture::Microphone{model_.selectedMicrophone()->uniqueID(),
                                             model_.selectedMicrophone()->localizedName()};
            model_.silentMicrophone().monitor().startCopy(captureMicrophoneFile(movie), microphone->id);
        }
        auto observer = cursor_.startSegment(segmentLayout(source, model_.screenQuality()));
        ui::Task<Status> screenStart = model_.screenRecorder().start(
            source, movie, model_.frameRate(), maximumRecordingSize(model_.screenQuality()), microphone,
            model_.includeSystemAudio(), std::move(observer));
        // A screen capture opened anew (the take's first segment) may take a second and more for its
        // first picture, while the desktop's windows repaint: the camera, made ready meanwhile (its
        // encoders open), begins its movie once the screen's began, or it would hold that time,
        // which is in no screen movie. On the stream a pause kept open the screen's movie begins at
        // once and the camera's once its encoders are open, on a busy machine a second and more
        // later: the clock counts from the later (below).
        if (recordsCamera)
            cameraStart.emplace(startCameraSegment(cameraMovie, model_.screenRecorder().untilRecording()));
        Status started = co_await std::move(screenStart);
        if (started) {
            state_.segmentStartedAt = wallNow() - sinceMovieBegan(model_.screenRecorder().startedAt());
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
            if (model_.mode() != Mode::camera && state_.segmentIndex > 0) {
                // The take goes on without the camera.
                state_.cameraFailure = *cameraFailure;
                (void)co_await model_.cameraRecorder().stop();
                co_await model_.cameraRecorder().shutdown();
                if (!state_.segmentStartedAt) state_.segmentStartedAt = wallNow();
                co_return Status{};
            }
            co_await cleanUpFailedAttempt();
            co_return *cameraFailure;
        }
        state_.cameraSegments.push_back(cameraMovie);
        // The clock counts only what both movies hold: from the later of their first pictures.
        const auto cameraBegan = wallNow() - sinceMovieBegan(model_.cameraRecorder().startedAt());
        if (!state_.segmentStartedAt || cameraBegan > *state_.segmentStartedAt)
            state_.segmentStartedAt = cameraBegan;
        double lead = 0;
        const auto screenStart = model_.screenRecorder().startedAt();
        const auto cameraStart = model_.cameraRecorder().startedAt();
        if (model_.mode() != Mode::camera && screenStart && cameraStart) {
            lead = std::max(0.0, std::chrono::duration<double>(*cameraStart - *screenStart).count());
        }
        state_.cameraLeads.push_back(lead);
        state_.cameraCaptureStarts.push_back(model_.cameraRecorder().startedHostSeconds());
    }
    if (!state_.segmentStartedAt) state_.segmentStartedAt = wallNow();
    co_return Status{};
}

ui::Task<std::optional<Error>> Take::startCameraSegment(std::filesystem::path movie,
                                                        std::optional<ui::Task<>> after) {
    if (Status connected = co_await host_.ensureStartupCameraIsConnected(); !connected)
        co_return connected.error();
    std::optional<std::string> microphoneID;
    if (model_.mode() == Mode::camera && model_.selectedMicrophone())
        microphoneID = model_.selectedMicrophone()->uniqueID();
    auto configured = co_await model_.cameraRecorder().configure(
        model_.selectedCamera()->uniqueID(), microphoneID, model_.cameraSettings(), false);
    if (!configured) co_return cameraError(configured.error());
    auto started = co_await model_.cameraRecorder().start(movie, std::move(after));
    if (!started) co_return cameraError(started.error());
    co_return std::nullopt;
}

ui::Task<> Take::cleanUpFailedAttempt() {
    cursor_.endSegment();
    co_await model_.screenRecorder().cancel(false);
    (void)model_.silentMicrophone().monitor().copy().finish();
    model_.silentMicrophone().monitor().releaseCopy();
    (void)co_await model_.cameraRecorder().endRecording();
    (void)co_await model_.cameraRecorder().stop();
    co_await model_.cameraRecorder().shutdown();
}

ui::Task<> Take::throwAwaySegment(bool startedWithCamera) {
    // The clock stands still until the next attempt's movie begins.
    state_.segmentStartedAt.reset();
    cursor_.discardSegment();
    (void)co_await model_.screenRecorder().stop();
    model_.silentMicrophone().discardCopy();
    if (!state_.screenSegments.empty()) {
        const std::filesystem::path movie = state_.screenSegments.back();
        state_.screenSegments.pop_back();
        removeSegmentFileQuietly(movie);
        const auto& copies = model_.screenRecorder().audioCopies();
        if (const auto found = copies.find(movie); found != copies.end()) {
            const AudioCopies removed = found->second;
            model_.screenRecorder().removeAudioCopies(movie);
            removed.remove();
        }
    }
    if (startedWithCamera) {
        (void)co_await model_.cameraRecorder().endRecording();
        if (!state_.cameraSegments.empty()) {
            removeSegmentFileQuietly(state_.cameraSegments.back());
            state_.cameraSegments.pop_back();
        }
        if (!state_.cameraLeads.empty()) state_.cameraLeads.pop_back();
        if (!state_.cameraCaptureStarts.empty()) state_.cameraCaptureStarts.pop_back();
    }
    // What stopped the attempt thrown away does not end the next one.
    startFailure_.reset();
}

ui::Task<Status> Take::stopSegment() {
    closeSegmentInBackground();
    co_return co_await segmentClosed();
}

void Take::closeSegmentInBackground() {
    auto closing = std::make_shared<RecordingCompletion>();
    segmentsClosing_.push_back(closing);
    // Runs up to its first wait at once: the captures stop here, the files are finished later.
    finishClosing(WeakSelf(self_), closing);
}

ui::Task<Status> Take::segmentClosed() {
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

ui::Task<> Take::finishClosing(WeakSelf self, std::shared_ptr<RecordingCompletion> closing) {
    Status finished;
    {
        const auto held = self.lock();
        if (!held || !*held) {
            closing->resolve(Status{});
            co_return;
        }
        ui::Task<Status> finishing = (*held)->finishSegment();
        finished = co_await std::move(finishing);
    }
    closing->resolve(finished);
    if (finished) co_return;
    // A failure is told on a later turn, once the pause that began the close has been told; by then
    // a stop or discard that took the close over has it as its own. A resume does not: the take
    // that goes on fails as an unexpected stop does.
    {
        const auto held = self.lock();
        if (!held || !*held) co_return;
        co_await (*held)->sleeps_.sleep(0);
    }
    const auto held = self.lock();
    Take* take = held ? *held : nullptr;
    if (!take) co_return;
    auto& closings = take->segmentsClosing_;
    const auto found = std::find(closings.begin(), closings.end(), closing);
    if (found == closings.end()) co_return;
    closings.erase(found);
    co_await take->handleUnexpectedStreamStop(finished.error());
}

ui::Task<Status> Take::finishSegment() {
    cursor_.endSegment();
    const Mode mode = model_.mode();
    // The next segment may start while this one's files are finished: what belongs to this one is
    // taken now. The listening copy ends here too, and is finished on a worker.
    std::optional<std::filesystem::path> segment;
    if (mode != Mode::camera && !state_.screenSegments.empty()) segment = state_.screenSegments.back();
    std::shared_ptr<RecordingCompletion> copyClosed;
    std::optional<ui::Task<std::optional<AudioCopies::HostCopy>>> listeningCopy;
    if (segment) {
        copyClosed = std::make_shared<RecordingCompletion>();
        listeningCopyClosed_ = copyClosed;
        listeningCopy.emplace(model_.silentMicrophone().finishCopyAside());
    }
    ui::Task<Status> screenStop = stopScreen(model_.screenRecorder(), mode != Mode::camera);
    // The camera's movie is cut at the same moment as the screen's, before anything is waited for:
    // both then end where the take's clock stopped.
    std::optional<ui::Task<foundation::Expected<void, CameraConfigurationFailure>>> cameraStop;
    if (mode != Mode::screen && !state_.cameraFailure) {
        cameraStop.emplace(model_.cameraRecorder().stop());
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
    if (segment) model_.screenRecorder().keepCaptureCopy(listened, *segment);
    if (screenFailure) co_return *screenFailure;
    if (cameraFailure) {
        if (mode == Mode::camera) co_return *cameraFailure;
        state_.cameraFailure = *cameraFailure;
    }
    co_return Status{};
}

void Take::forgetSegments() {
    state_.screenSegments.clear();
    state_.cameraSegments.clear();
    state_.cameraLeads.clear();
    state_.cameraCaptureStarts.clear();
    state_.cameraFailure.reset();
    cursor_.reset();
}

ui::Task<> Take::discardTake(bool keepingCameraWarm, bool removeFiles) {
    state_.timer.invalidate();
    state_.segmentStartedAt.reset();
    const std::optional<std::filesystem::path> folder = std::exchange(state_.takeDirectory, std::nullopt);
    const std::shared_ptr<const foundation::HeldFolder> held = std::exchange(state_.heldFolder, nullptr);
    // A segment still being finished is let finish before its engines are cancelled.
    (void)co_await segmentClosed();
    if (removeFiles) {
        for (const auto& movie : state_.screenSegments) {
            const auto& copies = model_.screenRecorder().audioCopies();
            if (const auto found = copies.find(movie); found != copies.end()) {
                const AudioCopies removed = found->second;
                model_.screenRecorder().removeAudioCopies(movie);
                removed.remove();
            }
        }
    }
    forgetSegments();

    ui::Task<> screenCancel = model_.screenRecorder().cancel(removeFiles);
    ui::Task<> listeningCopy = discardListeningCopy(model_.silentMicrophone(), removeFiles);
    if (keepingCameraWarm) {
        (void)co_await model_.cameraRecorder().endRecording();
    } else if (removeFiles) {
        (void)co_await model_.cameraRecorder().stop();
        co_await model_.cameraRecorder().shutdown();
    } else {
        (void)co_await model_.cameraRecorder().endRecording();
        (void)co_await model_.cameraRecorder().stop();
        co_await model_.cameraRecorder().shutdown();
    }
    co_await std::move(screenCancel);
    co_await std::move(listeningCopy);

    if (removeFiles && held) {
        // Through its descriptor: what another process put at its name stays.
        held->removeWithContents();
    } else if (removeFiles && folder) {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
    }
}

}  // namespace kiv::recorder
