// Finishing a stopped take: the pointer data, the camera alignment, the sound repairs, the joins and
// their measurements, the manifest in the "finished" event, the dropped-camera warning and the end of
// the application.
#include "kiv/recorder/session/take.hpp"

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "kiv/foundation/identity.hpp"
#include "kiv/recorder/audio/camera_placement.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/recorder/session/recorder_event.hpp"
#include "kiv/recorder/session/recorder_views.hpp"
#include "kiv/recorder/session/take_assembly.hpp"

namespace kiv::recorder {

namespace {

using foundation::Error;
using foundation::Status;
using Mode = RecorderModel::Mode;

// The error_code overload reports a failed delete through its argument instead of throwing, and a
// file that is already gone counts as no error. Callers may therefore pass files that were never
// written or were removed before.
void removeTakeFileQuietly(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

}  // namespace

void Take::removeMergedSegments(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) removeTakeFileQuietly(file);
}

// The joined movie may be absent or half written, depending on whether the join or its measurement
// failed; both cases are covered by the quiet removal.
void Take::removeDroppedCamera(const std::filesystem::path& joined,
                               const std::vector<std::filesystem::path>& segments) {
    removeTakeFileQuietly(joined);
    removeMergedSegments(segments);
}

// An assembly already set in the services is used as it is. Otherwise the machine's own is made on
// first use and kept there, so one take's steps share its reads and its cancel flag.
TakeAssembly& Take::assembly() {
    if (!services_.assembly) services_.assembly = makeMachineTakeAssembly(cursor_);
    return *services_.assembly;
}

// Shows the warning and suspends until it is dismissed. This coroutine's frame owns the dismissal
// state, while the callbacks hold only weak pointers: if the frame is destroyed first, a late
// dismissal finds nothing and resumes nothing.
ui::Task<> Take::warnCameraWasDropped(Error error) {
    const std::string message =
        shown(std::move(error)).message + "\n\n" +
        (model_.revealsInFinder() ? "Your screen recording was kept."
                                  : "Your screen recording was kept and is on the timeline.");
    // The warning is modal to the take's end: the finish goes on, on a later turn, once it is gone.
    struct Dismissal {
        bool done = false;
        std::coroutine_handle<> waiter;
    };
    struct Awaiter {
        std::shared_ptr<Dismissal> state;
        // A dismissal that comes before the wait begins has set done but found no waiter to
        // resume, so the wait has to be skipped here or it would never end.
        bool await_ready() const { return state->done; }
        void await_suspend(std::coroutine_handle<> waiter) const { state->waiter = waiter; }
        void await_resume() const {}
    };
    auto state = std::make_shared<Dismissal>();
    warning_->show("The camera was left out of this recording", message, [weak = std::weak_ptr(state), this] {
        const auto dismissal = weak.lock();
        if (!dismissal || dismissal->done) return;
        dismissal->done = true;
        if (!dismissal->waiter) return;
        state_.warningDismissal = scheduler_.oneShot(0, [weak] {
            // The handle is taken out before it is resumed, so it cannot be resumed twice. The
            // locked pointer keeps the state alive while the coroutine runs on and drops its own.
            if (const auto dismissal = weak.lock()) std::exchange(dismissal->waiter, {}).resume();
        });
    });
    co_await Awaiter{state};
}

// Returns an empty Status both for a finished take and for a cancelled one. Only the finished path
// sends the event and terminates.
ui::Task<Status> Take::finishTake() {
    if (!state_.takeDirectory)
        co_return Error{"The recording could not be finished because its take folder is missing."};
    // What the take left, taken now: a cancel that discards the take meanwhile changes none of it.
    const std::filesystem::path folder = *state_.takeDirectory;
    const std::shared_ptr<const foundation::HeldFolder> held = state_.heldFolder;
    // The joins are written through the held folder, never through its name.
    const std::filesystem::path within = folderForFiles();
    const std::vector<std::filesystem::path> screens = state_.screenSegments;
    const std::vector<std::filesystem::path> cameras = state_.cameraSegments;
    // Not const, unlike its neighbours: the alignment below corrects the leads in place before the
    // camera is placed by them.
    std::vector<double> leads = state_.cameraLeads;
    const std::vector<std::optional<double>> captureStarts = state_.cameraCaptureStarts;
    std::optional<Error> cameraFailure = state_.cameraFailure;
    // Reads the live state, unlike the copies above, because a cancel can arrive during any wait.
    // It is tested after each wait and before the step's error, so a step that failed because of
    // the cancel is not reported as a failure.
    const auto cancelled = [this] { return state_.cancelled; };
    TakeAssembly& steps = assembly();

    auto lengths = co_await steps.lengths(screens);
    if (cancelled()) co_return Status{};
    if (!lengths) co_return lengths.error();
    const CursorRecorder::Result pointer = co_await steps.cursorResult(screens, *lengths);
    if (cancelled()) co_return Status{};

    std::vector<RecorderFile> files;
    if (!screens.empty()) {
        const std::vector<StaticAudioRepair::FirstPicture> pictures = steps.firstPictures();
        const auto pictureOf = [&](size_t i) {
            // The list may be shorter than the segments; a segment without a picture gets a
            // default one.
            return i < pictures.size() ? pictures[i] : StaticAudioRepair::FirstPicture{};
        };
        const auto copiesOf = [&](const std::filesystem::path& segment) -> std::optional<AudioCopies> {
            const auto& all = model_.screenRecorder().audioCopies();
            const auto found = all.find(segment);
            if (found == all.end()) return std::nullopt;
            // Returned by value, so the copies stay usable after the recorder's entry for the
            // segment is removed.
            return found->second;
        };

        // The camera's lead on each segment from the capture times, less the stored camera delay.
        if (model_.mode() == Mode::screenCamera && !cameraFailure && cameras.size() == screens.size() &&
            leads.size() == screens.size() && model_.syncsCameraToVoice()) {
            for (size_t i = 0; i < screens.size(); ++i) {
                const std::optional<double> start =
                    i < captureStarts.size() ? captureStarts[i] : std::nullopt;
                const std::optional<double> measured = co_await steps.measuredLead(
                    screens[i], cameras[i], start, copiesOf(screens[i]), pictureOf(i), long(i));
                if (cancelled()) co_return Status{};
                const double chosen = steps.chosenLead(long(i), leads[i], measured);
                const int64_t delay = model_.selectedCamera() ? model_.cameraDelayMilliseconds() : 0;
                // The lead is in seconds and the delay in milliseconds: a chosen lead of 0.35 with
                // a delay of 120 gives 0.35 - 0.12 = 0.23. The result is not clamped and can fall
                // below zero.
                leads[i] = chosen - double(delay) / 1000;
            }
            // Stored only once every segment is done, so a cancel midway leaves the earlier leads
            // untouched.
            state_.cameraLeads = leads;
        }

        std::vector<TakeAssembly::Override> overrides;
        for (size_t i = 0; i < screens.size(); ++i) {
            TakeAssembly::Override repair =
                co_await steps.staticOverride(screens[i], copiesOf(screens[i]), pictureOf(i), long(i));
            if (cancelled()) co_return Status{};
            // The one-sided repair is tried only where the static check gave no override, and only
            // with a microphone selected.
            if (!repair && model_.selectedMicrophone()) {
                repair = co_await steps.oneSidedOverride(screens[i], long(i));
                if (cancelled()) co_return Status{};
            }
            // An empty override is pushed too, which keeps the list in step with the segments by
            // index.
            overrides.push_back(std::move(repair));
        }

        const std::filesystem::path screenMovie = within / "screen.mov";
        const Status joined = co_await steps.merge(screens, screenMovie, std::nullopt, overrides);
        if (cancelled()) co_return Status{};
        if (!joined) co_return joined.error();
        auto measured = co_await steps.probe("screen", screenMovie);
        if (cancelled()) co_return Status{};
        if (!measured) co_return measured.error();
        files.push_back(std::move(*measured));

        // The segments go only after the joined movie has been measured. A failed join or probe
        // returns above and leaves them on disk.
        removeMergedSegments(screens);
        for (const auto& segment : screens) {
            const std::optional<AudioCopies> copies = copiesOf(segment);
            model_.screenRecorder().removeAudioCopies(segment);
            if (copies) copies->remove();
        }
    }

    int64_t cameraOffsetMs = 0;
    if (!cameraFailure && !cameras.empty()) {
        std::optional<std::vector<SegmentMerger::Slot>> placement;
        // Without a placement the camera is joined with no slots and the offset stays 0.
        if (auto placed = CameraPlacement::place(cameras.size(), leads, *lengths)) {
            cameraOffsetMs = placed->offsetMilliseconds;
            placement = std::move(placed->segmentSlots);
        }
        const std::filesystem::path cameraMovie = within / "camera.mov";
        Status joined = co_await steps.merge(cameras, cameraMovie, placement, {});
        if (cancelled()) co_return Status{};
        std::optional<RecorderFile> entry;
        if (joined) {
            auto measured = co_await steps.probe("camera", cameraMovie);
            if (cancelled()) co_return Status{};
            if (measured)
                entry = std::move(*measured);
            else
                joined = measured.error();
        }
        // An entry is missing only when the join or the probe failed, and a probe's error has been
        // put into joined, so joined.error() is valid in both branches below.
        if (entry) {
            files.push_back(std::move(*entry));
            removeMergedSegments(cameras);
        } else if (files.empty()) {
            // With no screen movie there is nothing else to keep, so the camera's error fails the
            // take and its segments stay.
            co_return joined.error();
        } else {
            cameraFailure = joined.error();
            state_.cameraFailure = cameraFailure;
            removeDroppedCamera(cameraMovie, cameras);
        }
    }
    // Also covers a camera that failed while recording: its earlier segments are never joined, so
    // they are deleted here. After a drop just above, this finds the files gone and does nothing.
    if (cameraFailure) removeMergedSegments(cameras);

    RecorderManifest manifest;
    manifest.sessionId = foundation::makeUuid();
    manifest.startedAtMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(state_.startedAt.time_since_epoch()).count();
    manifest.durationMs = model_.elapsedMs();
    if (!files.empty()) {
        // The longest movie sets the duration: 61200 ms of screen and 60950 ms of camera give
        // 61200. The model's elapsed time stands only when there are no files.
        manifest.durationMs = std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) {
                                  return a.durationMs < b.durationMs;
                              })->durationMs;
    }
    manifest.files = std::move(files);
    manifest.cameraOffsetMs = cameraOffsetMs;
    manifest.cursorSamples = pointer.cursor;
    manifest.recordingInput = pointer.input;
    // A pause lies between two segments, so three segments mean two pauses. The larger count is
    // used because a take may have only one kind of segment, and no segments stay at zero.
    manifest.pauses = int64_t(std::max(screens.size(), cameras.size()));
    if (manifest.pauses > 0) --manifest.pauses;

    // Nothing is awaited between this check and the event, so no cancel can slip in on this
    // thread.
    if (cancelled()) co_return Status{};
    // The files are where the host is told only while the folder's name still holds the folder they
    // were written in.
    if (held && !held->atItsName())
        co_return Error{"The recording could not be finished because its take folder is missing."};
    for (RecorderFile& file : manifest.files) {
        if (held) file.filePath = held->shown(std::move(file.filePath));
    }
    // Sent before the warning, so the host has the recording while the warning is still open. A
    // cancel during the warning then only skips the terminate.
    services_.send(RecorderEvent::finished(std::move(manifest), folder.string()));
    if (cameraFailure) {
        co_await warnCameraWasDropped(*cameraFailure);
        if (cancelled()) co_return Status{};
    }
    services_.terminate();
    co_return Status{};
}

}  // namespace kiv::recorder
