#pragma once
// The take of the recorder's model: its folder, its segments and the camera's lead on each, its
// clock and tick, the segments still being finished, the cancel that throws it away, and the finish
// that joins its files. The model owns it and delegates its take operations to it; it reads the
// model's published values like any view and stores the take's own (phase, elapsed time, the kept
// folder) through the model's `Host`. Main thread.
//
// The tasks here outlive no part of the take: a task that waits across a turn holds the take weakly
// and stops once it is gone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/held_folder.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/session/recorder_model.hpp"
#include "kiv/ui/owned_sleeps.hpp"
#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::foundation {
class SettingsStore;
}
namespace kiv::capture {
class ShareableContentProvider;
}

namespace kiv::recorder {

class CursorRecorder;
class RecorderEvent;
class RecordingCompletion;
class SilentMicWatch;
class TakeAssembly;
class WarningView;

class Take {
  public:
    // What the take needs of the model besides its published face.
    class Host {
      public:
        virtual void setPhase(RecorderModel::Phase phase) = 0;
        virtual void setTakeStarting(bool starting) = 0;
        virtual void setElapsedMs(int64_t elapsed) = 0;
        virtual void setPreservedTakeDirectory(std::optional<std::filesystem::path> directory) = 0;
        virtual void setCountdownValue(int value) = 0;
        // Closes the count-in's overlay.
        virtual void closeCountIn() = 0;
        // Counts in, holds the take for the start-up review, and begins the take.
        virtual ui::Task<> countInAndBegin() = 0;
        // Fails when the camera chosen at start-up is no longer usable.
        virtual ui::Task<foundation::Status> ensureStartupCameraIsConnected() = 0;
        // The sources the mode records are chosen.
        virtual bool sourcesChosen() const = 0;

      protected:
        virtual ~Host() = default;
    };

    // Where the take meets the process.
    struct Services {
        // Sends one event to the host.
        std::function<void(const RecorderEvent&)> send;
        // Ends the application.
        std::function<void()> terminate;
        // The wall clock of the take's times and of its folder's name; the system's when empty.
        std::function<std::chrono::system_clock::time_point()> wallClock;
        // Where a segment learns which application is ours; none records the source as chosen.
        capture::ShareableContentProvider* screens = nullptr;
        // Joins and measures the finished take's files; the machine's steps over `cursor` when none.
        std::shared_ptr<TakeAssembly> assembly;
    };

    // What the take keeps without announcing it.
    struct State {
        std::optional<std::filesystem::path> takeDirectory;
        // The take folder as it was made, held: its files are reached through it (inside()), never
        // through takeDirectory, which names it to the user. None where a folder was given as is.
        std::shared_ptr<const foundation::HeldFolder> heldFolder;
        std::vector<std::filesystem::path> screenSegments;
        std::vector<std::filesystem::path> cameraSegments;
        // Per camera segment: seconds by which the camera started after the screen.
        std::vector<double> cameraLeads;
        // Per camera segment: host-clock seconds of its first camera sample, when known.
        std::vector<std::optional<double>> cameraCaptureStarts;
        ui::Timer timer;
        std::chrono::system_clock::time_point startedAt;
        int64_t accumulatedMs = 0;
        std::optional<std::chrono::system_clock::time_point> segmentStartedAt;
        int segmentIndex = 0;
        std::optional<foundation::Error> cameraFailure;
        // Set by cancel(): the take is being thrown away, and a finish under way stops at its next
        // step.
        bool cancelled = false;
        // Carries the dismissal of the dropped-camera warning to the finish that waits for it.
        ui::Timer warningDismissal;
    };

    // Takes are made in folders under `outputRoot`; `warning` tells of a camera left out of a take.
    // Every reference outlives the part.
    Take(RecorderModel& model, Host& host, ui::Scheduler& scheduler, foundation::SettingsStore& defaults,
         std::filesystem::path outputRoot, Services services, CursorRecorder& cursor,
         std::unique_ptr<WarningView> warning);
    ~Take();
    Take(const Take&) = delete;
    Take& operator=(const Take&) = delete;

    // Hands the engines the take's answers to their failures: a screen recording that stops by
    // itself, a camera movie (when there is a camera engine) or a listening copy that cannot be
    // written.
    void connectEngines(ScreenRecorder& screen, CameraRecorder* camera, SilentMicWatch& microphone);

    State& state() { return state_; }
    const State& state() const { return state_; }
    bool cancelled() const { return state_.cancelled; }
    const std::filesystem::path& outputRoot() const { return outputRoot_; }

    // The take's phases (see RecorderModel).

    ui::Task<> start();
    ui::Task<> pause();
    ui::Task<> resume();
    // Stops a recording or paused take and finishes it; a failure keeps the take's files.
    ui::Task<> stop();
    // Throws a take of at least half a second away and counts in again.
    ui::Task<> restart();
    // Discards the take and ends the application.
    void cancel();
    // The process was asked to end (see MainRecorderModel::endBySignal).
    void endBySignal(std::string signal);
    // Makes the take folder and starts the first segment once `after` answers true (the count-in
    // and start-up review), then waits for `whenReady` (the end of the count) before recording.
    ui::Task<> beginTake(std::function<ui::Task<bool>()> after, std::function<ui::Task<>()> whenReady);
    // The screen recording stopped by itself with `error` (or a camera movie or a listening copy
    // could not be written). A take that records or is paused fails keeping its files; one still
    // starting, whose first segment records already, fails so as soon as it begins; any other phase
    // ignores it.
    ui::Task<> handleUnexpectedStreamStop(foundation::Error error);
    // The listening session's copy `copy` of a segment's microphone could not be written: the
    // segment's recording fails with `failure`.
    void listeningCopyFailed(const std::filesystem::path& copy, const std::string& failure);

    // Segments of the take, in its folder `state().takeDirectory`.

    // Starts segment `segmentIndex`; a microphone that opens with static has the attempt thrown
    // away and made again, three attempts at most. Fails with the error of a failed attempt, which
    // has cleaned up after itself.
    ui::Task<foundation::Status> startSegment();
    // Closes the current segment: the screen and the camera stop together. Fails with the screen's
    // error, or the camera's in camera mode; in the other modes a camera that fails is dropped.
    ui::Task<foundation::Status> stopSegment();
    // Stops the current segment's captures at once; its movies and copies are finished behind the
    // take (see segmentClosed). A finish that fails while nobody waits for it ends the take as an
    // unexpected stop does, keeping its files.
    void closeSegmentInBackground();
    // Waits for the segments closed in the background, if any, and gives the first failure.
    ui::Task<foundation::Status> segmentClosed();
    // Abandons the take: its engines are cancelled or stopped, and with `removeFiles` its folder
    // is deleted. With `keepingCameraWarm` the camera session runs on. Never fails.
    ui::Task<> discardTake(bool keepingCameraWarm, bool removeFiles);
    // Turns the stopped take's segments into its joined movies, sends the "finished" event with
    // the take's manifest, warns when the camera was dropped, and ends the application. Fails,
    // keeping the take's files, when the take folder is missing, the screen segments cannot be
    // measured, or the screen movie (or, in a take without one, the camera movie) cannot be joined
    // or measured. A take cancelled meanwhile stops at the next step without deleting, sending or
    // ending anything, and succeeds.
    ui::Task<foundation::Status> finishTake();
    // Shows the modal warning that the camera was left out of the take, for `error`, and returns
    // once it is dismissed.
    ui::Task<> warnCameraWasDropped(foundation::Error error);
    // Delete each file in order, ignoring errors.
    static void removeMergedSegments(const std::vector<std::filesystem::path>& files);
    // Deletes the joined camera movie, then each camera segment in order, ignoring errors.
    static void removeDroppedCamera(const std::filesystem::path& joined,
                                    const std::vector<std::filesystem::path>& segments);

    // The take's clock.

    // (Re)starts the quarter-second tick that reports a recording take to the host.
    void startTimer();
    // The take's recorded milliseconds at this moment: the closed segments' and the running one's.
    int64_t liveElapsedMs() const;
    // Now, on the wall clock of the take's times.
    std::chrono::system_clock::time_point wallNow() const;
    // The take folder's name for now, in local time: "2025-03-03 09-05-07".
    std::string timestampName() const;

    // Reports `error` and returns to idle.
    void fail(const foundation::Error& error);
    // Puts the take away keeping its files, reports `error` with the folder that keeps them, and
    // returns to idle.
    ui::Task<> failPreservingTake(foundation::Error error);

  private:
    // The tasks that wait across turns hold the take through this, weakly.
    using Self = std::shared_ptr<Take*>;
    using WeakSelf = std::weak_ptr<Take*>;

    static ui::Task<> stopUnexpectedly(WeakSelf self, foundation::Error error);
    static ui::Task<> finishClosing(WeakSelf self, std::shared_ptr<RecordingCompletion> closing);
    static ui::Task<> tearDown(WeakSelf self);
    static ui::Task<> endForSignal(WeakSelf self, std::string signal);
    // The tick's report, a turn after the tick.
    void reportTick();
    void sendUnlessCancelled(const RecorderEvent& event);
    // The take folder, made anew for each take.
    foundation::Result<std::shared_ptr<const foundation::HeldFolder>> makeTakeDirectory();
    // Where the take's files are reached: through the held folder where there is one.
    std::filesystem::path folderForFiles() const;
    // `error` with the paths through the held folder written as the user knows them.
    foundation::Error shown(foundation::Error error) const;
    // The screen and camera stops of a segment, waited for together.
    ui::Task<foundation::Status> finishSegment();
    // One attempt at the current segment.
    ui::Task<foundation::Status> startSegmentOnce();
    // Starts the camera's recording, its movie beginning once `after` (when given) is done.
    ui::Task<std::optional<foundation::Error>> startCameraSegment(std::filesystem::path movie,
                                                                  std::optional<ui::Task<>> after = {});
    // Undoes an attempt whose microphone opened with static, deleting its files.
    ui::Task<> throwAwaySegment(bool startedWithCamera);
    // Stops the take's clock and fails it as failPreservingTake does, finalizing meanwhile.
    ui::Task<> endFailedTake(foundation::Error error);
    // Forgets the take's segments, their camera leads and failure, and the pointer's recording.
    void forgetSegments();
    // Undoes what a failed attempt started, leaving its files listed.
    ui::Task<> cleanUpFailedAttempt();
    // Waits up to two seconds for the screen microphone's opening verdict, logs it and tells
    // whether it was static.
    ui::Task<bool> openedWithStatic(int attempt);
    TakeAssembly& assembly();

    RecorderModel& model_;
    Host& host_;
    ui::Scheduler& scheduler_;
    foundation::SettingsStore& defaults_;
    std::filesystem::path outputRoot_;
    Services services_;
    CursorRecorder& cursor_;
    std::unique_ptr<WarningView> warning_;

    State state_;
    // Every take folder held, kept open as long as the take is: a writer finishing late reaches
    // through a folder's descriptor, which must not name another file meanwhile.
    std::vector<std::shared_ptr<const foundation::HeldFolder>> heldFolders_;
    // The segments being finished behind the take, oldest first, until someone waits for them.
    std::vector<std::shared_ptr<RecordingCompletion>> segmentsClosing_;
    // Settled once the last stopped segment's listening copy is finished, so that the next segment's
    // copy starts after it.
    std::shared_ptr<RecordingCompletion> listeningCopyClosed_;
    // The first recording failure that came while the take was starting; the take ends with it once
    // it has begun.
    std::optional<foundation::Error> startFailure_;
    bool endingBySignal_ = false;
    ui::Timer tickReport_;
    ui::Timer tearDownStart_;
    Self self_;
    // The take's waits: a take torn down while it waits goes with them, and so do the tasks that
    // await them.
    ui::OwnedSleeps sleeps_;
};

}  // namespace kiv::recorder
