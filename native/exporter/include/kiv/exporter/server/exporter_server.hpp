#pragma once
// The exporter's one server: sends the ready line, reads request lines on a thread of its own,
// dispatches each to where its work runs (the main thread, a job thread, the encode queue), and
// shuts the process down at the end of input or on quit.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/exporter/server/audio_jobs.hpp"
#include "kiv/exporter/server/open_answers.hpp"
#include "kiv/exporter/server/request_parser.hpp"
#include "kiv/exporter/support/cancellation_flag.hpp"
#include "kiv/foundation/dispatch.hpp"

namespace kiv::exporter {

class EncodeController;
class FramePipe;
class Messenger;

class ExporterServer {
  public:
    static constexpr double kDefaultIdleTimeout = 15;

    // `terminate` ends the process; it is called from a thread of its own once the shutdown has
    // finished. The messenger outlives the server.
    ExporterServer(Messenger& messenger, std::shared_ptr<FramePipe> framePipe, std::string version,
                   double idleTimeout, std::function<void()> terminate);
    ExporterServer(Messenger& messenger, std::shared_ptr<FramePipe> framePipe, std::string version,
                   std::function<void()> terminate);
    // Never called while serving: the reader and job threads hold the server, which therefore
    // lives as long as the process.
    ~ExporterServer();
    ExporterServer(const ExporterServer&) = delete;
    ExporterServer& operator=(const ExporterServer&) = delete;

    // Main thread, once: the ready line, then the reader thread "kiv.stdin" on descriptor 0.
    void serveStandardInput();

    // One request line (UTF-8, without its line end). Reader thread.
    void handle(std::string_view line);

    // Test hook: "<command>" makes the work of this command run out of memory as it begins,
    // "<command>:<point>" at one point of its work: "encode.start:session" while the session is
    // built, "encode.start:answer" as its success line is made, "encode.start:progress" as each
    // encodeProgress event is made, "encode.finish:callback" as the wait for the movie's end is set
    // up, "encode.finish:answer" as its answer is made once the movie is done,
    // "audio.process:progress" as each progress event is made, "audio.process:graph" on the main
    // thread as its graph is built or taken down there. Empty: nothing runs out. Before
    // serving.
    void setOutOfMemoryCommand(std::string command);

    // Cancels the audio jobs and the encode, waits for the jobs and for the answers the work still
    // owes at most 2 seconds, and answers the requests still open with a failure; only the first
    // call does so, later calls wait for it to end. Blocks the calling thread.
    void shutdown();
    // Shuts down and ends the process, on a new thread, or on the calling thread when none can be
    // started: what quit, the end of input and an ending signal all do.
    void shutdownAndTerminate() noexcept;

  private:
    void readStandardInput();
    // A parsed line: dispatched, answered with its failure, or only logged when it has no id; a quit
    // is answered, then the shutdown runs.
    void serve(foundation::Expected<ExporterRequest, RequestError> parsed);
    // serve() of a line that could not be kept or read for want of memory; only logged where not even
    // its failure can be made.
    void serveUnread(const foundation::DroppedLine& dropped);
    // serve() but for the shutdown: true for a quit, answered.
    bool serveUntilQuit(foundation::Expected<ExporterRequest, RequestError>& parsed);
    // Hands the request's work over to where it runs, moving its parts out (the id stays). Throws
    // std::bad_alloc only with nothing of the request registered.
    void dispatch(ExporterRequest& request);
    void processAudio(const std::string& id, AudioProcessJob job);
    void startAudioJob(const std::string& id, OpenAnswers::Ticket ticket, AudioProcessJob job,
                       std::shared_ptr<CancellationFlag> flag);
    void listEffects(const std::string& id);
    void editEffect(const std::string& id, EffectReference effect);
    void startEdit(const std::string& id, OpenAnswers::Ticket ticket, EffectReference effect);
    void startEncode(const std::string& id, const EncodeSettings& settings);
    void finishEncode(const std::string& id, int64_t frames);
    void cancelEncode(const std::string& id);
    // Cancels the encode and waits for it at most `limit`; an encode that has not ended by then
    // loses its partial file and is left to the end of the process. False for such an encode.
    bool cancelEncodeWithin(std::chrono::milliseconds limit);
    // Registers a request the work answers later; the shutdown answers it with `cutShort` as its
    // failure if the work has not.
    OpenAnswers::Ticket openAnswer(const std::string& id, std::string_view cutShort,
                                   OpenAnswers::Waits waits = OpenAnswers::Waits::forWork);
    // Runs a request's work where the work runs; work that runs out of memory (std::bad_alloc, or a
    // thread refused) answers its request with that failure, work that throws anything else with
    // its reason, and the exporter goes on serving. Nothing leaves it.
    void guarded(std::string_view command, const std::string& id, OpenAnswers::Ticket ticket,
                 const std::function<void()>& work);
    // Runs `post`, which hands a registered request's work over to its thread or queue; when that
    // runs out of memory, or no thread can be started, the request fails with that at once.
    template <class F>
    void handOver(const std::string& id, OpenAnswers::Ticket ticket, F&& post);
    // Answers a registered request with the out-of-memory failure; when not even that can be
    // written the request stays open for the shutdown.
    void failForWantOfMemory(const std::string& id, OpenAnswers::Ticket ticket);
    // Answers a registered request with the failure `thrown` describes (as the exception barrier
    // puts it), or for want of memory where not even that can be made.
    void failWithThrown(const std::string& id, OpenAnswers::Ticket ticket,
                        const std::exception_ptr& thrown) noexcept;
    // The same for a request that nothing registered.
    void failUnregistered(const std::string& id);
    // The test hook: throws std::bad_alloc at the point of the command told to run out of memory
    // (an empty point: as its work begins).
    void runOutOfMemoryIfTold(std::string_view command, std::string_view point = {}) const;

    Messenger& messenger_;
    std::shared_ptr<FramePipe> framePipe_;
    std::unique_ptr<EncodeController> encoder_;
    AudioJobs audioJobs_;
    const std::string version_;
    const std::function<void()> terminate_;
    std::atomic<bool> stopping_{false};
    // encode.finish requests dispatched whose count has not reached the encode yet: the shutdown
    // lets them through first, as they came before it.
    std::atomic<int> finishesQueued_{0};
    // Held while a line is checked and dispatched, and while the shutdown sets stopping_.
    std::mutex dispatching_;
    OpenAnswers answers_;
    std::string outOfMemoryCommand_;
    std::string outOfMemoryPoint_;
    foundation::Completion<bool> shutdownDone_;
    // The one consumer of encode requests, in arrival order. Last, so that it is gone before the
    // members its work uses.
    std::unique_ptr<foundation::SerialQueue> encodeQueue_;
};

// Runs the work on a new detached thread with the given name (empty: the creator's name).
void runDetached(std::string name, std::function<void()> work);

}  // namespace kiv::exporter
