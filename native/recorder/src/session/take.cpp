// The take's phases: start, pause, resume, stop and restart, the take folder, the clock and its tick,
// the failures that end a take, and the cancel and the signal that end the recorder.
#include "kiv/recorder/session/take.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/recorder/session/recorder_views.hpp"
#include "kiv/recorder/session/take_assembly.hpp"
#include "kiv/ui/main_thread.hpp"

namespace kiv::recorder {

namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Status;
using Phase = RecorderModel::Phase;
using Mode = RecorderModel::Mode;

constexpr double kTakeTickSeconds = 0.25;
// The least recorded time that a restart throws away.
constexpr int64_t kShortestRestartMs = 500;
// " 2" to " 999" after a name that is taken; beyond that the folder is not made.
constexpr int kLastSuffix = 999;

// Whether the output folder is a folder, a link to one, or nothing yet (it is made then). A link
// that leads nowhere (its target missing, a loop, a file on the way) is not a folder: a folder
// cannot be made through it.
bool outputRootMayHoldFolders(const fs::path& root) {
    struct stat entry {};
    if (::stat(root.c_str(), &entry) == 0) return S_ISDIR(entry.st_mode);
    const int reason = errno;
    const bool dangling = reason == ENOENT || reason == ELOOP || reason == ENOTDIR;
    return !(dangling && ::lstat(root.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode));
}

Error folderError(const fs::path& folder, int reason) {
    return Error{"The folder " + folder.string() +
                 " could not be created: " + std::system_category().message(reason) + "."};
}

}  // namespace

Take::Take(RecorderModel& model, Host& host, ui::Scheduler& scheduler, foundation::SettingsStore& defaults,
           std::filesystem::path outputRoot, Services services, CursorRecorder& cursor,
           std::unique_ptr<WarningView> warning)
    : model_(model),
      host_(host),
      scheduler_(scheduler),
      defaults_(defaults),
      outputRoot_(std::move(outputRoot)),
      services_(std::move(services)),
      cursor_(cursor),
      warning_(std::move(warning)),
      self_(std::make_shared<Take*>(this)),
      sleeps_(scheduler) {
    state_.startedAt = std::chrono::system_clock::now();
}

Take::~Take() {
    *self_ = nullptr;
}

void Take::connectEngines(ScreenRecorder& screen, CameraRecorder* camera, SilentMicWatch& microphone) {
    // The engine calls this on the main thread; the work waits for a turn of its own.
    screen.onUnexpectedStop = [self = WeakSelf(self_)](const foundation::Error& error) {
        ui::startTask([self, error] { return stopUnexpectedly(self, error); });
    };
    // A camera movie that cannot be written ends the take as a failing screen recording does.
    if (camera) camera->onWriteFailure = screen.onUnexpectedStop;
    // So does a listening copy of the microphone that cannot be written (it is written off the main
    // thread).
    microphone.monitor().copy().onWriteFailure(
        [self = WeakSelf(self_)](const std::filesystem::path& copy, const std::string& failure) {
            ui::postToMainThread([self, copy, failure] {
                const auto held = self.lock();
                if (held && *held) (*held)->listeningCopyFailed(copy, failure);
            });
        });
}

ui::Task<> Take::stopUnexpectedly(WeakSelf self, foundation::Error error) {
    const auto held = self.lock();
    if (!held || !*held) co_return;
    co_await (*held)->handleUnexpectedStreamStop(std::move(error));
}

std::chrono::system_clock::time_point Take::wallNow() const {
    return services_.wallClock ? services_.wallClock() : std::chrono::system_clock::now();
}

std::string Take::timestampName() const {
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
foundation::Result<std::shared_ptr<const foundation::HeldFolder>> Take::makeTakeDirectory() {
    const std::string name = timestampName();
    // The output folder may be a link to a folder, as the user's video folder often is; anything
    // else there (a file, a FIFO, a device) is said plainly rather than as a take folder that
    // could not be made inside it.
    if (!outputRootMayHoldFolders(outputRoot_))
        return Error{"The output folder " + outputRoot_.string() + " is not a folder."};
    std::error_code rootError;
    fs::create_directories(outputRoot_, rootError);
    for (int suffix = 1;; ++suffix) {
        const fs::path folder = outputRoot_ / (suffix == 1 ? name : name + " " + std::to_string(suffix));
        // Held as it is made: another process that puts a link or a folder of its own at the name
        // meanwhile never has the take write into it. An empty folder already there is taken, whoever
        // owns it.
        auto held = foundation::HeldFolder::makeOrTakeEmpty(folder);
        if (held) return std::make_shared<const foundation::HeldFolder>(std::move(held).value());
        int reason = held.error();
        if (reason == ESTALE)
            return Error{"The folder " + folder.string() +
                         " could not be created: another process replaced it."};
        // A root that could not be made is missing for its own reason (a read-only disk, no space),
        // which is the one to tell.
        if (reason == ENOENT && rootError && rootError.value() != EEXIST) reason = rootError.value();
        if (reason != EEXIST || suffix == kLastSuffix) return folderError(folder, reason);
    }
}

fs::path Take::folderForFiles() const {
    if (state_.heldFolder) return state_.heldFolder->inside();
    return state_.takeDirectory.value_or(fs::path());
}

Error Take::shown(Error error) const {
    for (const auto& held : heldFolders_) error.message = held->shown(std::move(error.message));
    return error;
}

void Take::sendUnlessCancelled(const RecorderEvent& event) {
    // After a cancel the host hears nothing more: it learns of the cancel from the exit.
    if (!state_.cancelled) services_.send(event);
}

int64_t Take::liveElapsedMs() const {
    if (!state_.segmentStartedAt) return state_.accumulatedMs;
    const std::chrono::duration<double> running = wallNow() - *state_.segmentStartedAt;
    // Cut towards zero, not rounded.
    return state_.accumulatedMs + int64_t(running.count() * 1000);
}

ui::Task<> Take::start() {
    if (!model_.canRecord() || model_.phase() != Phase::idle) co_return;
    if (model_.mode() != Mode::screen) {
        model_.refreshSelectedCameraFormats();
        if (auto issue = model_.cameraModeIssue()) {
            model_.setError(std::move(*issue));
            co_return;
        }
    }
    host_.setPhase(Phase::countdown);
    co_await host_.countInAndBegin();
}

ui::Task<> Take::beginTake(std::function<ui::Task<bool>()> after, std::function<ui::Task<>()> whenReady) {
    host_.setTakeStarting(true);
    const bool goOn = co_await after();
    // No take begins once the recorder is being cancelled.
    if (!goOn || state_.cancelled) {
        host_.setTakeStarting(false);
        co_return;
    }

    std::optional<Error> failure;
    if (Status connected = co_await host_.ensureStartupCameraIsConnected(); !connected)
        failure = connected.error();
    if (!failure) {
        auto folder = makeTakeDirectory();
        if (!folder) {
            failure = folder.error();
        } else {
            state_.heldFolder = *folder;
            heldFolders_.push_back(*folder);
            state_.takeDirectory = (*folder)->path();
            startFailure_.reset();
            state_.startedAt = wallNow();
            state_.accumulatedMs = 0;
            state_.segmentIndex = 0;
            forgetSegments();
            if (Status started = co_await startSegment(); !started) failure = started.error();
        }
    }
    if (!failure) {
        co_await whenReady();
        // The count-in was called off meanwhile: the take goes quietly.
        if (model_.phase() != Phase::countdown || state_.cancelled) {
            co_await discardTake(false, true);
            host_.setTakeStarting(false);
            co_return;
        }
        if (Status connected = co_await host_.ensureStartupCameraIsConnected(); !connected)
            failure = connected.error();
    }
    if (failure) {
        co_await discardTake(false, true);
        if (model_.phase() == Phase::countdown) fail(*failure);
        host_.setTakeStarting(false);
        co_return;
    }

    host_.closeCountIn();
    host_.setCountdownValue(0);
    if (auto stopped = std::exchange(startFailure_, std::nullopt)) {
        // The recording stopped by itself before the take began to record: it ends as it would a
        // moment later, keeping what was recorded.
        co_await endFailedTake(std::move(*stopped));
        host_.setTakeStarting(false);
        co_return;
    }
    host_.setPhase(Phase::recording);
    if (model_.mode() != Mode::screen && !state_.cameraFailure && !state_.cameraSegments.empty() &&
        model_.selectedCamera()) {
        RecorderCameraPreference::save(RecorderCamera::of(*model_.selectedCamera()), defaults_);
    }
    startTimer();
    host_.setTakeStarting(false);
}

void Take::startTimer() {
    state_.timer.invalidate();
    // The timer and the report it leaves for the next turn are the model's own handles: neither can
    // run once the model is gone.
    state_.timer = scheduler_.repeating(
        kTakeTickSeconds, [this] { tickReport_ = scheduler_.oneShot(0, [this] { reportTick(); }); });
}

// A report left by a tick still runs after the timer is stopped; it says nothing once no segment runs.
void Take::reportTick() {
    if (!state_.segmentStartedAt) return;
    // After an attempt thrown away the clock waits for the new one to catch up: it never runs back.
    host_.setElapsedMs(std::max(model_.elapsedMs(), liveElapsedMs()));
    sendUnlessCancelled(RecorderEvent::state("recording", model_.elapsedMs()));
}

ui::Task<> Take::pause() {
    if (model_.phase() != Phase::recording) co_return;
    // The captures stop now; the segment's files are finished behind the pause, and the next
    // segment, the stop or a discard waits for them. A finish that fails meanwhile ends the take.
    closeSegmentInBackground();
    // The time last reported, not a fresh reading: the host's clock never runs backwards.
    state_.accumulatedMs = model_.elapsedMs();
    state_.segmentStartedAt.reset();
    host_.setPhase(Phase::paused);
    state_.timer.invalidate();
    sendUnlessCancelled(RecorderEvent::state("paused", model_.elapsedMs()));
}

ui::Task<> Take::resume() {
    if (model_.phase() != Phase::paused) co_return;
    // The paused segment's files may still be being finished: the next segment starts beside them
    // on the capture sessions the pause kept open. A finish that fails ends the take as it comes.
    ++state_.segmentIndex;
    if (Status started = co_await startSegment(); !started) {
        co_await failPreservingTake(started.error());
        co_return;
    }
    host_.setPhase(Phase::recording);
    // Started already beside the microphone's opening check.
    if (!state_.timer.isValid()) startTimer();
}

ui::Task<> Take::stop() {
    if (model_.phase() != Phase::recording && model_.phase() != Phase::paused) co_return;
    host_.setPhase(Phase::finalizing);
    state_.timer.invalidate();
    std::optional<Error> failure;
    if (state_.segmentStartedAt) closeSegmentInBackground();
    // Also the segments that pauses left finishing.
    if (Status stopped = co_await segmentClosed(); !stopped) failure = stopped.error();
    co_await model_.screenRecorder().closeStream();
    if (!failure) {
        if (Status finished = co_await finishTake(); !finished) failure = finished.error();
    }
    if (failure) co_await failPreservingTake(*failure);
}

ui::Task<> Take::restart() {
    if (model_.phase() != Phase::recording && model_.phase() != Phase::paused) co_return;
    if (liveElapsedMs() < kShortestRestartMs) co_return;
    state_.timer.invalidate();
    state_.segmentStartedAt.reset();
    state_.accumulatedMs = 0;
    host_.setElapsedMs(0);
    host_.setCountdownValue(0);
    host_.setPhase(Phase::countdown);
    sendUnlessCancelled(RecorderEvent::state("countdown", 0));
    host_.setTakeStarting(true);
    co_await discardTake(true, true);
    host_.setTakeStarting(false);
    // A "stop" during the discard has called the count-in off; a cancel ends the recorder.
    if (model_.phase() != Phase::countdown || state_.cancelled) co_return;
    if (host_.sourcesChosen()) {
        co_await host_.countInAndBegin();
    } else {
        host_.setPhase(Phase::idle);
    }
}

void Take::fail(const Error& failure) {
    if (state_.cancelled) return;
    const Error error = shown(failure);
    model_.setError(error.message);
    services_.send(RecorderEvent::failed(error.message));
    host_.setPhase(Phase::idle);
}

ui::Task<> Take::failPreservingTake(Error error) {
    // The cancel's own discard throws the take away.
    if (state_.cancelled) co_return;
    const std::optional<fs::path> folder = state_.takeDirectory;
    const std::shared_ptr<const foundation::HeldFolder> held = state_.heldFolder;
    co_await discardTake(false, false);
    if (state_.cancelled) {
        // Cancelled while the take was put away: the cancel's discard found no take left to delete.
        if (held) {
            held->removeWithContents();
        } else if (folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        }
        co_return;
    }
    // A folder that went away during the take keeps nothing, and neither does one whose name another
    // process took: the message says no more than the error.
    std::error_code missing;
    const bool stays = held ? held->atItsName() : folder && fs::is_directory(*folder, missing);
    const std::optional<fs::path> kept = stays ? folder : std::optional<fs::path>();
    host_.setPreservedTakeDirectory(kept);
    std::string message = shown(std::move(error)).message;
    if (kept) message += "\n\nYour recorded files were kept at " + kept->string() + ".";
    model_.setError(message);
    services_.send(RecorderEvent::failed(message));
    host_.setPhase(Phase::idle);
}

ui::Task<> Take::handleUnexpectedStreamStop(Error error) {
    if (model_.phase() == Phase::countdown && model_.takeStarting() && state_.takeDirectory) {
        // The first segment records before the take does: the take waits for the microphone's
        // opening check (up to two seconds) and, for the screen alone, the count's last second. A
        // failure meanwhile ends the take as soon as it has begun.
        if (!startFailure_) startFailure_ = std::move(error);
        co_return;
    }
    if (model_.phase() != Phase::recording && model_.phase() != Phase::paused) co_return;
    co_await endFailedTake(std::move(error));
}

ui::Task<> Take::endFailedTake(Error error) {
    host_.setPhase(Phase::finalizing);
    state_.timer.invalidate();
    co_await failPreservingTake(std::move(error));
}

void Take::cancel() {
    // One teardown is enough; a second cancel while it runs changes nothing.
    if (state_.cancelled) return;
    state_.cancelled = true;
    state_.timer.invalidate();
    // A join of the take under way stops rather than write into the folder the discard removes.
    if (services_.assembly) services_.assembly->cancel();
    tearDownStart_ = scheduler_.oneShot(0, [self = WeakSelf(self_)] { tearDown(self); });
}

ui::Task<> Take::tearDown(WeakSelf self) {
    const auto held = self.lock();
    if (!held || !*held) co_return;
    // The discard reports nothing back: the recorder ends whatever it met.
    co_await (*held)->discardTake(false, true);
    if (*held) (*held)->services_.terminate();
}

void Take::endBySignal(std::string signal) {
    if (endingBySignal_) return;
    endingBySignal_ = true;
    ui::startTask(
        [self = WeakSelf(self_), signal = std::move(signal)] { return endForSignal(self, signal); });
}

ui::Task<> Take::endForSignal(WeakSelf self, std::string signal) {
    const auto held = self.lock();
    if (!held || !*held) co_return;
    Take* take = *held;
    if (take->model_.phase() == Phase::countdown || take->model_.takeStarting()) {
        // Nothing recorded yet: the count-in's take goes as with "cancel", which ends the recorder.
        take->model_.cancel();
        co_return;
    }
    if (take->model_.phase() == Phase::recording || take->model_.phase() == Phase::paused) {
        // Named, so that the error handed to the waiting call is a plain move of a local.
        foundation::Error reason{"The recorder was asked to quit (" + signal + ")."};
        co_await take->handleUnexpectedStreamStop(std::move(reason));
    }
    // A take being finished ends the recorder itself; should it fail, the recorder ends here.
    while (*held && (*held)->model_.phase() == Phase::finalizing) co_await (*held)->sleeps_.sleep(0.1);
    if (*held) (*held)->services_.terminate();
}

}  // namespace kiv::recorder
