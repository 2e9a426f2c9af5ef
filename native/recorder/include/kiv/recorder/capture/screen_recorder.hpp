#pragma once
// Records the screen part of one segment at a time: a capture stream of the chosen source with a
// recording output that writes the segment's movie, the segment's frame observer as the stream's
// screen output and, with a microphone, the side copier of the stream's sound.
//
// One recorder per process, made and used on the main thread. Its operations are coroutines on the
// main loop; the stream's callbacks move to the main thread before they touch anything, and a
// callback of a stream or output that is no longer the current one changes nothing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kiv/capture/capture_stream.hpp"
#include "kiv/capture/microphone.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/recorded_microphone.hpp"
#include "kiv/recorder/capture/capture_source.hpp"
#include "kiv/recorder/capture/recording_completion.hpp"
#include "kiv/recorder/capture/recording_frame_observer.hpp"
#include "kiv/ui/scheduler.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

class ScreenRecorder {
  public:
    // Makes the side copier of a segment (movie path, whether system sound is copied too); may
    // give none, and the segment then has no side copies.
    using CopierMaker =
        std::function<std::shared_ptr<RecordedMicrophone>(const std::filesystem::path&, bool)>;

    static constexpr const char* kDidNotStart = "Screen recording did not start within fifteen seconds.";
    static constexpr const char* kDidNotFinish = "Screen recording did not finish within fifteen seconds.";
    static constexpr double kWatchdogSeconds = 15;
    // The segment movie is written in fragments of about this long.
    static constexpr double kFragmentSeconds = 1;

    // `scheduler` runs the watchdogs and must outlive the recorder. Without a stream maker every start
    // fails (a model in tests that never records).
    ScreenRecorder(std::shared_ptr<capture::CaptureStreamMaker> streams, ui::Scheduler& scheduler,
                   CopierMaker copiers = {});
    virtual ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    // Starts the segment's capture into `destination` and returns once the recording has started.
    virtual ui::Task<foundation::Status> start(CaptureSource source, std::filesystem::path destination,
                                               int frameRate, foundation::Size maximumSize,
                                               std::optional<capture::Microphone> microphone,
                                               bool systemAudio,
                                               std::shared_ptr<RecordingFrameObserver> metadata);
    // Finishes the movie and clears the session; an error of the stop is forgiven when the movie
    // plays. The stream closes too.
    virtual ui::Task<foundation::Status> stop();
    // As stop, but the stream stays open without outputs, so that the next start on the same source
    // and settings records from its next picture: a paused take keeps its screen session. The
    // segment's side copies are finished on a worker.
    virtual ui::Task<foundation::Status> endSegment();
    // Closes a stream that endSegment kept open; never fails.
    virtual ui::Task<> closeStream();
    // Returns at once when the start under way records on the stream kept open from the segment
    // before (its movie begins with the stream's next picture), or when no start is under way; on a
    // new stream, once that start is through, however long the stream's first picture takes.
    virtual ui::Task<> untilRecording();
    // How many capture streams the recorder has made.
    int streamsMade() const { return streamsMade_; }
    // Stops the capture without waiting for the movie; never fails.
    virtual ui::Task<> cancel(bool removeCopies);
    // Enters the listening session's copy of a stopped segment's microphone.
    virtual void keepCaptureCopy(const std::optional<AudioCopies::HostCopy>& copy,
                                 const std::filesystem::path& segment);

    // Called on the main thread, at most once a segment, when the recording fails while not stopping.
    std::function<void(const foundation::Error&)> onUnexpectedStop;
    // A file of the running segment `segment` written beside the recording (the listening session's
    // copy of its microphone) cannot be written: fails the recording as its own output's failure
    // would. Ignored for any other segment. Main thread.
    void sideFileDidFail(const std::filesystem::path& segment, const foundation::Error& error);

    bool isStopping() const { return isStopping_; }
    // When the recording output reported its start (wall clock).
    virtual std::optional<std::chrono::system_clock::time_point> startedAt() const { return startedAt_; }
    const std::shared_ptr<RecordedMicrophone>& recordedMicrophone() const { return recordedMicrophone_; }
    // Tests: stands in for the side copier of a running segment.
    void setRecordedMicrophone(std::shared_ptr<RecordedMicrophone> microphone) {
        recordedMicrophone_ = std::move(microphone);
    }
    const std::map<std::filesystem::path, AudioCopies>& audioCopies() const { return audioCopies_; }
    // Drops the entry of a segment that is thrown away.
    void removeAudioCopies(const std::filesystem::path& segment) { audioCopies_.erase(segment); }

    // The file exists and opens as a movie with a video track and a numeric duration above zero.
    static bool isPlayableMovie(const std::filesystem::path& file);

    // What a cleared session settles its pending completions with.
    static foundation::Error cancellationError();

  protected:
    // The side copies of the stopped segments, by movie.
    std::map<std::filesystem::path, AudioCopies> audioCopies_;

  private:
    struct Link;

    void clearSession();
    // Forgets the running segment without settling its completion, which an ending segment waits on.
    void releaseSession();
    static void detachCopier(capture::CaptureStream& stream);
    ui::Task<foundation::Status> waitForStop(std::shared_ptr<RecordingCompletion> completed);
    ui::Task<foundation::Status> stopCapture(std::shared_ptr<capture::CaptureStream> stream);

    void outputDidStart(uint64_t output, std::chrono::system_clock::time_point at);
    void outputDidFinish(uint64_t output);
    void outputDidFail(uint64_t output, const foundation::Error& error);
    void streamDidStop(uint64_t stream, const foundation::Error& error);
    void failed(const foundation::Error& error);

    std::shared_ptr<capture::CaptureStreamMaker> streams_;
    ui::Scheduler& scheduler_;
    CopierMaker copiers_;
    std::shared_ptr<Link> link_;

    std::shared_ptr<capture::CaptureStream> stream_;
    // What the running stream was made for.
    std::optional<capture::ContentFilter> streamFilter_;
    capture::StreamConfiguration streamConfiguration_;
    // The stream kept open between segments, with what it was made for.
    std::shared_ptr<capture::CaptureStream> idleStream_;
    std::optional<capture::ContentFilter> idleFilter_;
    capture::StreamConfiguration idleConfiguration_;
    // The completions of outputs asked to end whose movies are still being finished, by output.
    std::map<uint64_t, std::shared_ptr<RecordingCompletion>> ending_;
    int streamsMade_ = 0;
    std::shared_ptr<capture::RecordingOutput> output_;
    std::shared_ptr<RecordingFrameObserver> metadataOutput_;
    std::shared_ptr<RecordingCompletion> started_;
    std::shared_ptr<RecordingCompletion> completed_;
    // Settled once a start on a new stream is through; none while no such start is under way.
    std::shared_ptr<RecordingCompletion> freshStart_;
    bool isStopping_ = false;
    std::optional<std::chrono::system_clock::time_point> startedAt_;
    std::shared_ptr<RecordedMicrophone> recordedMicrophone_;
    std::optional<std::filesystem::path> destination_;
};

}  // namespace kiv::recorder
