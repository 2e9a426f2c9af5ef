// The take's phases: start, pause, resume, stop and restart, the take folder, the clock and its tick,
// and the failures that end a take.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/recorder_event.hpp"

namespace kiv::recorder {

namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Status;

constexpr double kTakeTickSeconds = 0.25;
// The least recorded time that a restart throws away.
constexpr int64_t kShortestRestartMs = 500;
// " 2" to " 999" after a name that is taken; beyond that the folder is not made.
constexpr int kLastSuffix = 999;

// A real folder (not a link to one) with nothing in it.
bool isEmptyFolder(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    const bool empty = fs::is_empty(folder, error);
    return !error && empty;
}

Error folderError(const fs::path& folder, int reason) {
    return Error{"The folder " + folder.string() +
                 " could not be created: " + std::system_category().message(reason) + "."};
}

}  // namespace

std::chrono::system_clock::time_point MainRecorderModel::wallNow() const {
    return services_.wallClock ? services_.wallClock() : std::chrono::system_clock::now();
}

std::string MainRecorderModel::timestampName() const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wallNow());
    // localtime_r need not read TZ again by itself.
    tzset();
    std::tm local{};
    localtime_r(&seconds, &local);
    char name[64];
    const size_t length = std::strftime(name, sizeof name, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(name, length);
}

// Each take gets a folder of its own: one made in the same second as an earlier take (a quick
// restart, or an hour repeated when the clocks go back) must neither join its files over the
// earlier take's nor delete them with its folder when it is thrown away.
foundation::Result<fs::path> MainRecorderModel::makeTakeDirectory() {
    const std::string name = timestampName();
    std::error_code rootError;
    fs::create_directories(outputRoot_, rootError);
    for (int suffix = 1;; ++suffix) {
        const fs::path folder = outputRoot_ / (suffix == 1 ? name : name + " " + std::to_string(suffix));
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        int reason = errno;
        // A root that could not be made is missing for its own reason (a read-only disk, no space),
        // which is the one to tell.
        if (reason == ENOENT && rootError && rootError.value() != EEXIST) reason = rootError.value();
        if (reason != EEXIST || suffix == kLastSuffix) return folderError(folder, reason);
        if (isEmptyFolder(folder)) return folder;
    }
}

void MainRecorderModel::sendUnlessCancelled(const RecorderEvent& event) {
    // After a cancel the host hears nothing more: it learns of the cancel from the exit.
    if (!kept_.cancelled) services_.send(event);
}

int64_t MainRecorderModel::liveElapsedMs() const {
    if (!kept_.segmentStartedAt) return kept_.accumulatedMs;
    const std::chrono::duration<double> running = wallNow() - *kept_.segmentStartedAt;
    // Cut towards zero, not rounded.
    return kept_.accumulatedMs + int64_t(running.count() * 1000);
}

ui::Task<> MainRecorderModel::start() {
    if (!canRecord() || phase_ != Phase::idle) co_return;
    if (mode_ != Mode::screen) {
        refreshSelectedCameraFormats();
        if (auto issue = cameraModeIssue()) {
            setError(std::move(*issue));
            co_return;
        }
    }
    setPhase(Phase::countdown);
    co_await countInAndBegin();
}

ui::Task<> MainRecorderModel::beginTake(std::function<ui::Task<bool>()> after,
                                        std::function<ui::Task<>()> whenReady) {
    setTakeStarting(true);
    const bool goOn = co_await after();
    // No take begins once the recorder is being cancelled.
    if (!goOn || kept_.cancelled) {
        setTakeStarting(false);
        co_return;
    }

    std::optional<Error> failure;
    if (Status connected = co_await ensureStartupCameraIsConnected(); !connected) failure = connected.error();
    if (!failure) {
        auto folder = makeTakeDirectory();
        if (!folder) {
            failure = folder.error();
        } else {
            kept_.takeDirectory = *folder;
            kept_.startedAt = wallNow();
            kept_.accumulatedMs = 0;
            kept_.segmentIndex = 0;
            forgetSegments();
            if (Status started = co_await startSegment(); !started) failure = started.error();
        }
    }
    if (!failure) {
        co_await whenReady();
        // The count-in was called off meanwhile: the take goes quietly.
        if (phase_ != Phase::countdown || kept_.cancelled) {
            co_await discardTake(false, true);
            setTakeStarting(false);
            co_return;
        }
        if (Status connected = co_await ensureStartupCameraIsConnected(); !connected)
            failure = connected.error();
    }
    if (failure) {
        co_await discardTake(false, true);
        if (phase_ == Phase::countdown) fail(*failure);
        setTakeStarting(false);
        co_return;
    }

    countInView().close();
    setCountdownValue(0);
    setPhase(Phase::recording);
    if (mode_ != Mode::screen && !kept_.cameraFailure && !kept_.cameraSegments.empty() && selectedCamera_) {
        RecorderCameraPreference::save(RecorderCamera::of(*selectedCamera_), defaults_);
    }
    startTimer();
    setTakeStarting(false);
}

void MainRecorderModel::startTimer() {
    kept_.timer.invalidate();
    // The timer and the report it leaves for the next turn are the model's own handles: neither can
    // run once the model is gone.
    kept_.timer = services_.scheduler->repeating(kTakeTickSeconds, [this] {
        tickReport_ = services_.scheduler->oneShot(0, [this] { reportTick(); });
    });
}

// A report left by a tick still runs after the timer is stopped; it says nothing once no segment runs.
void MainRecorderModel::reportTick() {
    if (!kept_.segmentStartedAt) return;
    // After an attempt thrown away the clock waits for the new one to catch up: it never runs back.
    setElapsedMs(std::max(elapsedMs_, liveElapsedMs()));
    sendUnlessCancelled(RecorderEvent::state("recording", elapsedMs_));
}

ui::Task<> MainRecorderModel::pause() {
    if (phase_ != Phase::recording) co_return;
    // The captures stop now; the segment's files are finished behind the pause, and the next
    // segment, the stop or a discard waits for them. A finish that fails meanwhile ends the take.
    closeSegmentInBackground();
    // The time last reported, not a fresh reading: the host's clock never runs backwards.
    kept_.accumulatedMs = elapsedMs_;
    kept_.segmentStartedAt.reset();
    setPhase(Phase::paused);
    kept_.timer.invalidate();
    sendUnlessCancelled(RecorderEvent::state("paused", elapsedMs_));
}

ui::Task<> MainRecorderModel::resume() {
    if (phase_ != Phase::paused) co_return;
    // The paused segment's files may still be being finished: the next segment starts beside them
    // on the capture sessions the pause kept open. A finish that fails ends the take as it comes.
    ++kept_.segmentIndex;
    if (Status started = co_await startSegment(); !started) {
        co_await failPreservingTake(started.error());
        co_return;
    }
    setPhase(Phase::recording);
    // Started already beside the microphone's opening check.
    if (!kept_.timer.isValid()) startTimer();
}

ui::Task<> MainRecorderModel::stop() {
    if (phase_ != Phase::recording && phase_ != Phase::paused) co_return;
    setPhase(Phase::finalizing);
    kept_.timer.invalidate();
    std::optional<Error> failure;
    if (kept_.segmentStartedAt) closeSegmentInBackground();
    // Also the segments that pauses left finishing.
    if (Status stopped = co_await segmentClosed(); !stopped) failure = stopped.error();
    co_await screenRecorder().closeStream();
    if (!failure) {
        if (Status finished = co_await finishTake(); !finished) failure = finished.error();
    }
    if (failure) co_await failPreservingTake(*failure);
}

ui::Task<> MainRecorderModel::restart() {
    if (phase_ != Phase::recording && phase_ != Phase::paused) co_return;
    if (liveElapsedMs() < kShortestRestartMs) co_return;
    kept_.timer.invalidate();
    kept_.segmentStartedAt.reset();
    kept_.accumulatedMs = 0;
    setElapsedMs(0);
    setCountdownValue(0);
    setPhase(Phase::countdown);
    sendUnlessCancelled(RecorderEvent::state("countdown", 0));
    setTakeStarting(true);
    co_await discardTake(true, true);
    setTakeStarting(false);
    // A "stop" during the discard has called the count-in off; a cancel ends the recorder.
    if (phase_ != Phase::countdown || kept_.cancelled) co_return;
    if (sourcesChosen()) {
        co_await countInAndBegin();
    } else {
        setPhase(Phase::idle);
    }
}

void MainRecorderModel::fail(const Error& error) {
    if (kept_.cancelled) return;
    setError(error.message);
    services_.send(RecorderEvent::failed(error.message));
    setPhase(Phase::idle);
}

ui::Task<> MainRecorderModel::failPreservingTake(Error error) {
    // The cancel's own discard throws the take away.
    if (kept_.cancelled) co_return;
    const std::optional<fs::path> folder = kept_.takeDirectory;
    co_await discardTake(false, false);
    if (kept_.cancelled) {
        // Cancelled while the take was put away: the cancel's discard found no take left to delete.
        std::error_code ignored;
        if (folder) fs::remove_all(*folder, ignored);
        co_return;
    }
    // A folder that went away during the take keeps nothing: the message says no more than the error.
    std::error_code missing;
    const std::optional<fs::path> kept =
        folder && fs::is_directory(*folder, missing) ? folder : std::optional<fs::path>();
    setPreservedTakeDirectory(kept);
    std::string message = error.message;
    if (kept) message += "\n\nYour recorded files were kept at " + kept->string() + ".";
    setError(message);
    services_.send(RecorderEvent::failed(message));
    setPhase(Phase::idle);
}

ui::Task<> MainRecorderModel::handleUnexpectedStreamStop(Error error) {
    if (phase_ != Phase::recording && phase_ != Phase::paused) co_return;
    setPhase(Phase::finalizing);
    kept_.timer.invalidate();
    co_await failPreservingTake(std::move(error));
}

void MainRecorderModel::chooseScreenQuality(ScreenQuality quality) {
    setScreenQuality(quality);
}

void MainRecorderModel::chooseCameraQuality(CameraQuality quality) {
    if (!supportsCameraQuality(quality)) return;
    setCameraQuality(quality);
    reconcileCameraMode();
}

}  // namespace kiv::recorder
