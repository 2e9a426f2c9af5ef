#include "kiv/exporter/server/exporter_server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "kiv/exporter/audio/audio_process_error.hpp"
#include "kiv/exporter/audio/audio_processor.hpp"
#include "kiv/exporter/effects/effect_catalogue.hpp"
#include "kiv/exporter/effects/plugin_editor_host.hpp"
#include "kiv/exporter/encode/encode_controller.hpp"
#include "kiv/exporter/encode/encode_error.hpp"
#include "kiv/exporter/encode/frame_pipe.hpp"
#include "kiv/exporter/protocol/messenger.hpp"
#include "kiv/exporter/support/exception_barrier.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/line_reader.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/task.hpp"
#include "server/edit_result.hpp"

namespace kiv::exporter {

namespace {

// How long the shutdown gives the cancelled audio jobs to end and clear up after themselves, and
// the work that still owes answers to give them.
constexpr auto kJobWaitLimit = std::chrono::milliseconds(2000);
// How long the shutdown waits for an encode still taking pictures to end after its cancel, each time
// it cancels.
constexpr auto kEncodeWaitLimit = std::chrono::milliseconds(3000);
// How often the shutdown looks whether the encode.finish requests read before it have given their
// counts.
constexpr auto kFinishLookInterval = std::chrono::milliseconds(5);
// The answer to an effects request that the shutdown cuts short.
constexpr std::string_view kCancelled = "Cancelled.";

// The audio processor builds and tears down its graph here; it blocks its own job thread only. What
// the work throws on the main thread is thrown again here, on the thread that waits for it, so that
// its request is answered there: nothing of it reaches the main loop, which would end the process.
void runOnMainThread(const std::function<void()>& work) {
    if (ui::isMainThread()) {
        work();
        return;
    }
    auto done = std::make_shared<foundation::Completion<std::exception_ptr>>();
    if (!ui::postToMainThread([&work, done] {
            // Keeping what was thrown takes no memory: the exception is already made.
            std::exception_ptr thrown;
            try {
                work();
            } catch (...) {
                thrown = std::current_exception();
            }
            done->resolve(thrown);
        })) {
        // Without an application there is no main loop to wait for.
        work();
        return;
    }
    if (const std::exception_ptr thrown = done->wait()) std::rethrow_exception(thrown);
}

// A line on standard error, as far as the memory left allows.
void logQuietly(std::string_view text, const char* reason) noexcept {
    Log::info({text, reason});
}

// Says on standard error why the shutdown was cut short, as far as the memory left allows: the
// process ends next all the same.
void logShutdownCutShort(const char* reason) noexcept {
    Log::info({"the shutdown was cut short", *reason ? ": " : "", reason});
}

// The encode's seams: the test hook may make its work run out of memory where it allocates.
EncodeController::Options encoderOptions(std::function<void(std::string_view point)> allocating) {
    EncodeController::Options options;
    options.allocating = std::move(allocating);
    return options;
}

}  // namespace

void runDetached(std::string name, std::function<void()> work) {
    std::thread thread([name = std::move(name), work = std::move(work)] {
        if (!name.empty()) foundation::nameThisThread(name);
        work();
    });
    thread.detach();
}

ExporterServer::ExporterServer(Messenger& messenger, std::shared_ptr<FramePipe> framePipe,
                               std::string version, double idleTimeout, std::function<void()> terminate)
    : messenger_(messenger),
      framePipe_(std::move(framePipe)),
      encoder_(std::make_unique<EncodeController>(
          framePipe_, messenger_, idleTimeout,
          encoderOptions([this](std::string_view point) { runOutOfMemoryIfTold("encode.start", point); }))),
      version_(std::move(version)),
      terminate_(std::move(terminate)),
      encodeQueue_(std::make_unique<foundation::SerialQueue>("kiv.encode")) {}

ExporterServer::ExporterServer(Messenger& messenger, std::shared_ptr<FramePipe> framePipe,
                               std::string version, std::function<void()> terminate)
    : ExporterServer(messenger, std::move(framePipe), std::move(version), kDefaultIdleTimeout,
                     std::move(terminate)) {}

ExporterServer::~ExporterServer() = default;

void ExporterServer::serveStandardInput() {
    // The reader starts first, so a system that refuses it ends the start-up before the host is told
    // that the exporter is ready; it reads once the ready line is out.
    auto ready = std::make_shared<foundation::Completion<bool>>();
    runDetached("kiv.stdin", [this, ready] {
        ready->wait();
        readStandardInput();
    });
    messenger_.ready(version_);
    ready->resolve(true);
}

void ExporterServer::readStandardInput() {
    // A line too long to be a request, or too large for the memory left, is read to its end without
    // being kept: the request its head names fails, and one without an id is told about as a line
    // that cannot be read.
    foundation::readRequestLines(
        0, foundation::LineReader::kRequestLineLimit, "command",
        [this](const std::string& line) { handle(line); },
        [this](const foundation::DroppedLine& dropped) { serveUnread(dropped); });
    Log::info("stdin closed; shutting down");
    shutdownAndTerminate();
}

void ExporterServer::handle(std::string_view line) {
    try {
        serve(RequestParser::parse(line));
    } catch (const std::bad_alloc&) {
        // Not even the line's failure could be made: it is taken again as a line too large for the
        // memory left, as far as what is free by now allows.
        serveUnread(
            foundation::DroppedLine::of(line, foundation::DroppedLine::Reason::outOfMemory, "command"));
    }
}

void ExporterServer::serveUnread(const foundation::DroppedLine& dropped) {
    try {
        serve(RequestParser::unread(dropped));
    } catch (const std::bad_alloc&) {
        // Nothing of it can be made; the reader goes on with the next line all the same.
        Log::info({"ignored a line: ", dropped.text()});
    }
}

void ExporterServer::serve(foundation::Expected<ExporterRequest, RequestError> parsed) {
    if (serveUntilQuit(parsed)) shutdownAndTerminate();
}

bool ExporterServer::serveUntilQuit(foundation::Expected<ExporterRequest, RequestError>& parsed) {
    // A line that gets past this check is dispatched before the shutdown begins, so the shutdown
    // sees the answer it owes.
    std::lock_guard dispatching(dispatching_);
    if (stopping_.load(std::memory_order_relaxed)) return false;
    if (!parsed) {
        const RequestError& error = parsed.error();
        if (!error.id) {
            Log::info({"ignored a line: ", error.message});
            return false;
        }
        try {
            messenger_.fail(*error.id, error.message);
        } catch (const std::bad_alloc&) {
            failUnregistered(*error.id);
        }
        return false;
    }
    ExporterRequest& request = parsed.value();
    if (std::holds_alternative<Command::Quit>(request.command)) {
        // The exporter ends even when the answer cannot be made; the shutdown, which takes this
        // lock, begins once it is let go.
        try {
            messenger_.succeed(request.id, EmptyResult{});
        } catch (const std::bad_alloc&) {
            failUnregistered(request.id);
        }
        return true;
    }
    try {
        dispatch(request);
    } catch (const std::bad_alloc&) {
        // Whatever of the request had been registered was undone before this: only its failure is
        // left to write.
        failUnregistered(request.id);
    } catch (const std::system_error& error) {
        // A thread that could not be started is answered where it was asked for; this only logs
        // what got past that.
        Log::info({"a request could not be served: ", error.what()});
    }
    return false;
}

void ExporterServer::failUnregistered(const std::string& id) {
    try {
        messenger_.fail(id, foundation::kRequestOutOfMemory);
    } catch (const std::bad_alloc&) {
        Log::info("a request that ran out of memory could not be answered");
    }
}

void ExporterServer::failForWantOfMemory(const std::string& id, OpenAnswers::Ticket ticket) {
    try {
        answers_.answer(ticket, [&] { messenger_.fail(id, foundation::kRequestOutOfMemory); });
    } catch (const std::bad_alloc&) {
        // Not even the failure could be made: the request stays open, and the shutdown answers it
        // if nothing else does first.
        Log::info("a request that ran out of memory could not be answered yet");
    }
}

void ExporterServer::dispatch(ExporterRequest& request) {
    const std::string& id = request.id;
    std::visit(
        [&](auto& command) {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, Command::ListEffects>) {
                listEffects(id);
            } else if constexpr (std::is_same_v<C, Command::EditEffect>) {
                editEffect(id, std::move(command.effect));
            } else if constexpr (std::is_same_v<C, Command::ProcessAudio>) {
                processAudio(id, std::move(command.job));
            } else if constexpr (std::is_same_v<C, Command::CancelAudio>) {
                audioJobs_.cancel(command.target);
                messenger_.succeed(id, EmptyResult{});
            } else if constexpr (std::is_same_v<C, Command::StartEncode>) {
                startEncode(id, command.settings);
            } else if constexpr (std::is_same_v<C, Command::FinishEncode>) {
                finishEncode(id, command.frames);
            } else if constexpr (std::is_same_v<C, Command::CancelEncode>) {
                cancelEncode(id);
            } else {
                static_assert(std::is_same_v<C, Command::Quit>);  // answered by serveUntilQuit
            }
        },
        request.command);
}

OpenAnswers::Ticket ExporterServer::openAnswer(const std::string& id, std::string_view cutShort,
                                               OpenAnswers::Waits waits) {
    return answers_.open([this, id, text = std::string(cutShort)] { messenger_.fail(id, text); }, waits);
}

void ExporterServer::setOutOfMemoryCommand(std::string command) {
    const size_t colon = command.find(':');
    if (colon != std::string::npos) {
        outOfMemoryPoint_ = command.substr(colon + 1);
        command.resize(colon);
    }
    outOfMemoryCommand_ = std::move(command);
}

void ExporterServer::runOutOfMemoryIfTold(std::string_view command, std::string_view point) const {
    if (!outOfMemoryCommand_.empty() && command == outOfMemoryCommand_ && point == outOfMemoryPoint_)
        throw std::bad_alloc();
}

void ExporterServer::guarded(std::string_view command, const std::string& id, OpenAnswers::Ticket ticket,
                             const std::function<void()>& work) {
    try {
        runOutOfMemoryIfTold(command);
        work();
    } catch (const std::bad_alloc&) {
        // An answer that could not be written for want of memory left its request open.
        failForWantOfMemory(id, ticket);
    } catch (const std::system_error& error) {
        // A thread the work needed that the system refused (no room for its stack), as in handOver.
        logQuietly("a request's work could not go on: ", error.what());
        failForWantOfMemory(id, ticket);
    } catch (...) {
        // Anything else (a library's own exception) fails the request with its reason; nothing the
        // work throws leaves for the thread or the main loop it ran on.
        failWithThrown(id, ticket, std::current_exception());
    }
}

void ExporterServer::failWithThrown(const std::string& id, OpenAnswers::Ticket ticket,
                                    const std::exception_ptr& thrown) noexcept {
    try {
        BarrierError error;
        KIVExceptionBarrier::performBlock([&] { std::rethrow_exception(thrown); }, &error);
        answers_.answer(ticket, [&] { messenger_.fail(id, error.description); });
    } catch (const std::bad_alloc&) {
        failForWantOfMemory(id, ticket);
    } catch (...) {
        // The request stays open for the shutdown.
        Log::info("a request whose work failed could not be answered yet");
    }
}

template <class F>
void ExporterServer::handOver(const std::string& id, OpenAnswers::Ticket ticket, F&& post) {
    try {
        post();
    } catch (const std::bad_alloc&) {
        failForWantOfMemory(id, ticket);
    } catch (const std::system_error&) {
        // A thread cannot be started when the memory for its stack is not there.
        failForWantOfMemory(id, ticket);
    }
}

void ExporterServer::listEffects(const std::string& id) {
    const auto ticket = openAnswer(id, kCancelled);
    handOver(id, ticket, [&] {
        ui::postToMainThread([this, id, ticket] {
            guarded("effects.list", id, ticket, [&] {
                EffectList list{EffectCatalogue::installedEffects()};
                answers_.answer(ticket, [&] { messenger_.succeedWith(id, list.toJson(), "EffectList"); });
            });
        });
    });
}

void ExporterServer::editEffect(const std::string& id, EffectReference effect) {
    const auto ticket = openAnswer(id, kCancelled, OpenAnswers::Waits::forUser);
    handOver(id, ticket, [&] { startEdit(id, ticket, std::move(effect)); });
}

void ExporterServer::startEdit(const std::string& id, OpenAnswers::Ticket ticket, EffectReference effect) {
    ui::startTask([this, id, ticket, effect = std::move(effect)]() -> ui::Task<> {
        // No outcome: the edit threw (out of memory, the editor then shows nothing); it is answered
        // below like any work that throws.
        std::optional<EditOutcome> outcome;
        std::exception_ptr thrown;
        try {
            runOutOfMemoryIfTold("effects.edit");
            outcome = co_await PluginEditorHost::shared().edit(effect);
        } catch (...) {
            thrown = std::current_exception();
        }
        guarded("", id, ticket, [&] {
            if (thrown) std::rethrow_exception(thrown);
            answers_.answer(ticket, [&] {
                if (*outcome) {
                    messenger_.succeed(id, EditResult{outcome->value()});
                } else {
                    messenger_.fail(id, describe(outcome->error()));
                }
            });
        });
    });
}

void ExporterServer::processAudio(const std::string& id, AudioProcessJob job) {
    auto flag = audioJobs_.registerJob(id, job.output);
    if (!flag) {
        messenger_.fail(id, "An audio.process request with id " + id + " is already running.");
        return;
    }
    OpenAnswers::Ticket ticket = 0;
    try {
        ticket = openAnswer(id, AudioProcessError::cancelled().description());
    } catch (const std::bad_alloc&) {
        audioJobs_.finish(id);
        throw;
    }
    handOver(id, ticket, [&] {
        try {
            startAudioJob(id, ticket, std::move(job), flag);
        } catch (...) {
            // A job that never started frees its id before its failure goes out.
            audioJobs_.finish(id);
            throw;
        }
    });
}

void ExporterServer::startAudioJob(const std::string& id, OpenAnswers::Ticket ticket, AudioProcessJob job,
                                   std::shared_ptr<CancellationFlag> flag) {
    runDetached("kiv.audio.job", [this, id, ticket, job = std::move(job), flag = std::move(flag)] {
        guarded("audio.process", id, ticket, [&] {
            AudioProcessor::Environment environment;
            environment.onMainThread = [this](const std::function<void()>& work) {
                runOnMainThread([&] {
                    runOutOfMemoryIfTold("audio.process", "graph");
                    work();
                });
            };
            auto outcome = AudioProcessor::run(
                job, *flag,
                [this, &id, ticket](double ratio) {
                    answers_.whileOpen(ticket, [&] {
                        runOutOfMemoryIfTold("audio.process", "progress");
                        messenger_.progress(id, ratio);
                    });
                },
                environment);
            answers_.answer(ticket, [&] {
                if (outcome) {
                    messenger_.succeedWith(id, outcome.value().toJson(), "AudioProcessResult");
                } else {
                    messenger_.fail(id, describe(outcome.error()));
                }
            });
        });
        // Only now: a cancel or a repeated id that comes before the answer still finds the job.
        audioJobs_.finish(id);
    });
}

void ExporterServer::shutdownAndTerminate() noexcept {
    const auto shutDownAndEnd = [this] {
        // The process ends whatever the shutdown meets on its way.
        try {
            shutdown();
        } catch (const std::exception& error) {
            logShutdownCutShort(error.what());
        } catch (...) {
            logShutdownCutShort("");
        }
        terminate_();
    };
    try {
        runDetached("kiv.shutdown", shutDownAndEnd);
        return;
    } catch (...) {
        // No thread can be made (std::system_error), or not the memory to start one: the shutdown
        // runs here instead. Every caller may block: the reader thread at the end of input or after
        // quit, which reads no further line, and the signal watcher.
    }
    shutDownAndEnd();
}

void ExporterServer::shutdown() {
    bool already = false;
    {
        std::lock_guard dispatching(dispatching_);
        already = stopping_.exchange(true, std::memory_order_relaxed);
    }
    if (already) {
        // The end of input right after quit (what hosts do) must not end the process while the
        // first shutdown still cancels the encode and clears what the jobs leave behind.
        shutdownDone_.wait();
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    audioJobs_.cancelAll();
    // An encode.finish read before the shutdown gives its count to the encode first: that encode
    // ends with the pictures the host sent rather than cancelled. (Within the jobs' limit: a queue
    // held up by an answer the host does not read must not hold up the end.)
    for (auto waited = std::chrono::milliseconds(0); finishesQueued_.load() > 0 && waited < kJobWaitLimit;
         waited += kFinishLookInterval)
        std::this_thread::sleep_for(kFinishLookInterval);
    // Directly, not through the encode queue: a start still in progress is marked cancelled. A movie
    // that has every picture is written out and kept, as long as its writing goes on. An encoder
    // still taking pictures whose thread never returns (one of its own threads could not start) is
    // waited for a while only: the process ends all the same, and its encode.finish is answered as
    // cancelled.
    const bool encodeEnded = cancelEncodeWithin(kEncodeWaitLimit);
    audioJobs_.waitUntilNone(kJobWaitLimit);
    // A job that did not end in time (an input that never delivers, a plugin that hangs) cannot
    // remove its partial file any more: the process ends next. Its output is left as it was.
    for (const auto& output : audioJobs_.runningOutputs()) removePartialFilesOf(output);
    // Every request read before the shutdown gets its answer: the cancelled work gives its own
    // within what is left of the limit, and what has not answered by then is answered here.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    answers_.closeWithin(std::max(kJobWaitLimit - spent, std::chrono::milliseconds(0)));
    // An encode.start that the queue took up just as the shutdown began may have started a movie
    // after the cancel above; it ends here too. (None could begin beside one that did not end.)
    if (encodeEnded) cancelEncodeWithin(kEncodeWaitLimit);
    shutdownDone_.resolve(true);
}

bool ExporterServer::cancelEncodeWithin(std::chrono::milliseconds limit) {
    const auto stuck = encoder_->stop(limit);
    if (!stuck) return true;
    Log::info("the encode did not end in time; its partial file is removed");
    // Its writer cannot remove its partial file any more: the process ends next.
    removePartialFilesOf(stuck->output());
    return false;
}

void ExporterServer::startEncode(const std::string& id, const EncodeSettings& settings) {
    const auto ticket = openAnswer(id, EncodeError::cancelled().description());
    handOver(id, ticket, [&] {
        encodeQueue_->async([this, id, ticket, settings] {
            // The queue takes the next request only once this start has returned.
            guarded("encode.start", id, ticket, [&] {
                // A start still queued when the shutdown has cancelled the encode would begin a
                // movie that no one finishes.
                if (stopping_.load(std::memory_order_relaxed)) {
                    answers_.answer(ticket,
                                    [&] { messenger_.fail(id, EncodeError::cancelled().description()); });
                    return;
                }
                auto started = encoder_->start(id, settings);
                if (!started) {
                    answers_.answer(ticket, [&] { messenger_.fail(id, started.error().message); });
                    return;
                }
                try {
                    answers_.answer(ticket, [&] {
                        runOutOfMemoryIfTold("encode.start", "answer");
                        messenger_.succeed(id, EmptyResult{});
                    });
                } catch (const std::bad_alloc&) {
                    // The host is told that this start failed, so the encode it began must not run
                    // on: it is stopped before that failure goes out, and the next encode.start finds
                    // the exporter idle.
                    encoder_->cancel();
                    throw;
                }
            });
        });
    });
}

void ExporterServer::finishEncode(const std::string& id, int64_t frames) {
    // Counted from its dispatch until its count has reached the encode, or it has none to give it.
    struct Queued {
        std::atomic<int>& count;
        std::atomic<bool> settled{false};
        explicit Queued(std::atomic<int>& counted) : count(counted) { count.fetch_add(1); }
        ~Queued() { settle(); }
        void settle() {
            if (!settled.exchange(true)) count.fetch_sub(1);
        }
    };
    auto queued = std::make_shared<Queued>(finishesQueued_);
    const auto ticket = openAnswer(id, EncodeError::cancelled().description());
    handOver(id, ticket, [&] {
        encodeQueue_->async([this, id, ticket, frames, queued] {
            guarded("encode.finish", id, ticket, [&] {
                auto session = encoder_->session();
                if (!session) {
                    queued->settle();
                    answers_.answer(ticket,
                                    [&] { messenger_.fail(id, EncodeError::notRunning().description()); });
                    return;
                }
                // Answered when the movie is done; the queue goes on with the next request
                // meanwhile, so an encode.cancel still reaches a finishing encode. The wait is set
                // up before the count is given: a finish that runs out of memory here leaves the
                // encode as it was, waiting for its count.
                runOutOfMemoryIfTold("encode.finish", "callback");
                encoder_->awaitFinish(session, [this, id, ticket, queued](const EncodeOutcome& outcome) {
                    // Ended already: the shutdown has no count to wait for.
                    queued->settle();
                    // On the pump thread once the movie is done, or here when it has ended already.
                    guarded({}, id, ticket, [&] {
                        answers_.answer(ticket, [&] {
                            runOutOfMemoryIfTold("encode.finish", "answer");
                            if (outcome) {
                                messenger_.succeed(id, outcome.value());
                            } else {
                                messenger_.fail(id, outcome.error().description());
                            }
                        });
                    });
                });
                session->askToFinish(frames);
                queued->settle();
            });
        });
    });
}

void ExporterServer::cancelEncode(const std::string& id) {
    // The shutdown cancels the encode as well, so a cancel it cuts short has been done.
    const auto ticket = answers_.open([this, id] { messenger_.succeed(id, EmptyResult{}); });
    handOver(id, ticket, [&] {
        encodeQueue_->async([this, id, ticket] {
            guarded("encode.cancel", id, ticket, [&] {
                encoder_->cancel();
                answers_.answer(ticket, [&] { messenger_.succeed(id, EmptyResult{}); });
            });
        });
    });
}

}  // namespace kiv::exporter
