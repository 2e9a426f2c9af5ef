#pragma once
// One encode: a movie written from the raw RGBA frames the host streams on the frame pipe, with an
// optional sound track. A thread of its own (the pump) reads whole frames, converts them, keeps the
// sound a little ahead of the picture and finally finishes the movie into a hidden partial file and
// moves it over the output. How many frames to expect arrives separately (setTarget); the pump
// checks that count against what really came and reports every mismatch with its own sentence.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/exporter/audio/audio_track_writer.hpp"
#include "kiv/exporter/encode/encode_error.hpp"
#include "kiv/exporter/encode/frame_converter.hpp"
#include "kiv/exporter/encode/frame_pipe.hpp"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::exporter {

// How an encode ended: its result, or why it did not finish.
using EncodeOutcome = foundation::Expected<EncodeResult, EncodeError>;

// Tells an encoder that has stopped from one that is slow, by what it does: counts that grow with
// its work (pictures taken, packets handed to the muxer, reads and writes of its file ended), the
// processor time of its threads, and a read or write under way (a disk that stalls). Only work with
// none of these for kLimit has stalled, however slow the processor or the disk.
class WorkWatch {
  public:
    static constexpr std::chrono::seconds kLimit{8};
    // Processor time that shows work: at least this much, and at least this share of the time since
    // the last work seen. A stuck encoder's threads still wake now and then (a stuck HEVC encoder's
    // took about 10 ms in 6 s); a healthy one given a tenth of one processor takes 100 ms a second.
    static constexpr int64_t kWorkingCpuNanoseconds = 20'000'000;
    static constexpr int64_t kWorkingCpuShare = 200;  // one part in this many

    struct Seen {
        int64_t done = 0;  // the sum of the counts
        int64_t cpuNanoseconds = 0;
        bool underWay = false;
    };

    WorkWatch(const Seen& first, std::chrono::steady_clock::time_point now);
    // A look at `now`; `inHand`: whether there is work to do at all (waiting for the host is no
    // stall). True once kLimit has passed since the last look that showed work.
    bool stalled(const Seen& seen, bool inHand, std::chrono::steady_clock::time_point now);

  private:
    int64_t done_;
    int64_t cpuAtWork_;
    std::chrono::steady_clock::time_point lastWork_;
};

class EncodeSession : public std::enable_shared_from_this<EncodeSession> {
  public:
    // How long an encoder with work in hand may do no work before its encode is given up for want
    // of memory (one of its own threads could not start, and it waits for it for ever).
    static constexpr std::chrono::seconds kStallLimit = WorkWatch::kLimit;
    // The names its threads carry: the pump, and the encoder's own (which start as it opens).
    static constexpr std::string_view kPumpThreadName = "kiv.encode.pump";
    static constexpr std::string_view kOpenThreadName = "kiv.encode.open";
    static constexpr std::string_view kEncoderThreadName = "kiv-encode-work";

    // Called on the pump thread with the number of frames appended so far.
    using ProgressCallback = std::function<void(int64_t frames)>;
    // Called once with the session's outcome: on the pump thread when it ends, or at once on the
    // caller's thread when it has already ended.
    using OutcomeWaiter = std::function<void(const EncodeOutcome&)>;

    // Builds the writer and its inputs on the partial file beside settings.output, without writing
    // anything yet. `pipe` is shared with the next encodes; `idleTimeout` is how long the pump waits
    // without a byte once a count is known and frames are missing. `writerOptions` reaches the movie
    // writer (tests use its hooks to make each refusal happen). Errors: `writer` when the writer
    // cannot be made, `unsupported` when the video track cannot be set up, and the sound track's.
    // Throws std::bad_alloc, having made nothing, where the memory left has no room for the video
    // encoder (media::hasRoomForVideoEncoder).
    static foundation::Expected<std::shared_ptr<EncodeSession>, EncodeError> make(
        std::string id, EncodeSettings settings, std::shared_ptr<FramePipe> pipe, double idleTimeout,
        std::unique_ptr<AudioSource> audioSource, ProgressCallback onProgress,
        const media::MovieWriterOptions& writerOptions = {});

    ~EncodeSession();
    EncodeSession(const EncodeSession&) = delete;
    EncodeSession& operator=(const EncodeSession&) = delete;

    // Starts the writer and the pump thread. On failure the partial file is removed.
    EncodeStatus begin();
    // The number of frames the host announced; a later call replaces it. May come before begin().
    void setTarget(int64_t frames);
    // The same for an encode.finish: from then on a quit lets the encode end with what was sent.
    void askToFinish(int64_t frames);
    // Asks the pump to stop; does not wait. The encode then ends `cancelled` unless the movie is
    // already past the point where it is being finished.
    void requestCancel();
    // The same, unless every picture has been taken already or encode.finish has asked for the
    // movie: such a movie is written out and kept, with the pictures the host has sent (the encode
    // no longer waits for a silent host). True when the cancel was asked for.
    bool requestCancelUnlessFinishing();
    // A new encode takes the frame pipe: this one stops reading it (a failed or given-up encode
    // drops what the host still writes) and returns once it does.
    void handOverPipe();

    // Waits until the pump has ended and gives its outcome; any number of threads may ask.
    EncodeOutcome outcome();
    // The same wait without the outcome; it allocates nothing, so it cannot run out of memory.
    void waitUntilEnded();
    // The same wait for at most `limit`; false when the pump has not ended by then (an encoder
    // thread that never returns).
    bool waitUntilEnded(std::chrono::milliseconds limit);
    // Waits until the pump has ended and every waiter that was waiting has been given the outcome.
    void waitUntilTold();
    // The same without blocking: `waiter` gets the outcome exactly once.
    void outcome(OutcomeWaiter waiter);

    const std::string& id() const { return id_; }
    const std::filesystem::path& partialURL() const { return partial_.path(); }
    const std::filesystem::path& output() const { return settings_.output; }

  private:
    enum class AudioFeed { fed, ahead, idle };

    // Shared between the pump and the callers; only ever touched with controlMutex_ held.
    struct Control {
        std::optional<int64_t> target;
        bool cancelled = false;
        // Every picture has been taken; the movie is being written out.
        bool finishing = false;
        // The movie has been moved over the output: the watchdog no longer gives the encode up.
        bool committed = false;
        // The watchdog gave the encode up; whatever the pump does afterwards changes nothing.
        bool givenUp = false;
        // encode.finish asked for the movie; the shutdown is closing, and no longer waits for more
        // than the host has sent.
        bool finishAsked = false;
        bool closing = false;
        // A new encode reads the pipe; something of this one drops what arrives on it.
        bool pipeHandedOver = false;
        bool draining = false;
        // The waiters of the outcome have been given it.
        bool told = false;
        // The outcome the pump has come to, set before the encoder lets go of its threads.
        std::optional<EncodeOutcome> settled;
        std::optional<EncodeOutcome> outcome;
        std::vector<OutcomeWaiter> waiters;
    };
    struct ControlSnapshot {
        std::optional<int64_t> target;
        bool cancelled = false;  // or given up
        bool closing = false;
    };

    EncodeSession(std::string id, EncodeSettings settings, std::shared_ptr<FramePipe> pipe,
                  double idleTimeout, ProgressCallback onProgress, foundation::HiddenPartialFile partial);

    void pump();
    // Watches the pump while it has work in hand (a picture to encode, the movie to write out): one
    // that does no work (WorkWatch) for kStallLimit is given up, and the pipe is drained after it.
    void watch();
    WorkWatch::Seen lookAtWork();
    // Ends the encode for want of memory in the pump's stead and removes its partial file (or, where
    // the pump hangs only as the encoder lets go of its threads, with the outcome it came to); false
    // when it had ended, or is moving its movie into place, meanwhile.
    bool giveUp();
    // Gives the outcome to `waiters`, taken from control_ once it was set.
    void tell(std::vector<OutcomeWaiter>& waiters);
    // Runs `step` as work in hand for the watchdog.
    template <class F>
    auto working(F&& step);
    // Reads frames from the pipe and appends them until the count is reached or the encode fails.
    EncodeOutcome encodeAll();
    // How a silence on the pipe ends the encode, or nothing when the pump keeps waiting.
    std::optional<EncodeOutcome> afterSilence(const FrameReader& reader, int64_t appended);
    // How the end of the pipe ends the encode.
    EncodeOutcome afterPipeEnd(const FrameReader& reader, int64_t appended);
    EncodeOutcome finishing(int64_t frames);
    EncodeStatus append(int64_t index, std::span<const uint8_t> rgba);
    foundation::Expected<AudioFeed, EncodeError> feedAudio(int64_t framesRead);
    EncodeOutcome finalize(int64_t frames);
    foundation::Expected<int64_t, EncodeError> waitForCount();
    void drainUntilAnswered();
    // Drops what the host writes until `enough` says to stop or the pipe is handed over.
    template <class Until>
    void drain(Until enough);

    ControlSnapshot readControl();
    bool isCancelled() { return readControl().cancelled; }
    void broadcastReadiness();
    void waitForReadiness(double seconds);
    // The writer's own sentence, or `fallback` when it has none.
    EncodeError writerError(const char* fallback) const;

    const std::string id_;
    const EncodeSettings settings_;
    const std::shared_ptr<FramePipe> pipe_;
    const double idleTimeout_;
    const ProgressCallback onProgress_;
    foundation::HiddenPartialFile partial_;
    std::unique_ptr<media::MovieWriter> writer_;
    media::MovieVideoInput* video_ = nullptr;  // belongs to writer_
    std::unique_ptr<AudioTrackWriter> audio_;
    const FrameConverter converter_;

    std::mutex readinessMutex_;
    std::condition_variable readiness_;
    double audioLeadSeconds_ = 2;  // pump thread only

    std::mutex controlMutex_;
    // Told once the outcome is set.
    std::condition_variable ended_;
    Control control_;

    // Steps the pump has made (pictures and sound appended), and whether it has work in hand.
    std::atomic<int64_t> steps_{0};
    std::atomic<bool> working_{false};
    // The encoder lets go of its threads, its outcome settled.
    std::atomic<bool> lettingGo_{false};
    // What the writer does: packets, reads and writes of its file.
    std::shared_ptr<media::WriterActivity> activity_ = std::make_shared<media::WriterActivity>();

    foundation::Worker thread_;
    foundation::Worker watchdog_;
};

}  // namespace kiv::exporter
