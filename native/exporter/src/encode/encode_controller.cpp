#include "kiv/exporter/encode/encode_controller.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "kiv/exporter/audio/audio_source_opener.hpp"
#include "kiv/exporter/protocol/validate.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"

namespace kiv::exporter {

namespace {

// How often an open that has not ended is looked at.
constexpr auto kOpenWatchInterval = std::chrono::milliseconds(250);

}  // namespace

void EncodeController::State::release(const std::shared_ptr<EncodeSession>& ended) {
    std::lock_guard lock(mutex);
    if (session == ended) session.reset();
}

EncodeController::EncodeController(std::shared_ptr<FramePipe> pipe, Messenger& messenger, double idleTimeout,
                                   Options options)
    : pipe_(std::move(pipe)),
      messenger_(messenger),
      idleTimeout_(idleTimeout),
      options_(std::move(options)) {}

EncodeController::~EncodeController() {
    cancel();
}

foundation::Status EncodeController::start(const std::string& id, const EncodeSettings& settings) {
    std::shared_ptr<EncodeSession> last;
    {
        std::lock_guard lock(state_->mutex);
        if (!pipe_) return EncodeError::noFramePipe().error();
        if (state_->session || state_->isStarting) return EncodeError::busy().error();
        state_->isStarting = true;
        state_->cancelWhileStarting = false;
        last = std::move(state_->last);
    }
    // However this start ends (refused, cancelled, begun, or out of memory anywhere on the way),
    // the next one may begin unless this one made its session the current one.
    struct StartEnds {
        State& state;
        ~StartEnds() {
            std::lock_guard lock(state.mutex);
            state.isStarting = false;
        }
    } ends{*state_};
    // An earlier encode that failed or was given up may still drop what arrives on the pipe.
    if (last) last->handOverPipe();
    last.reset();
    // Leftovers of an earlier encode; the host sends a new encode's frames only once encode.start
    // has been answered.
    const size_t stale = pipe_->discardAvailable(0);
    if (stale > 0) Log::info({"discarded ", std::to_string(stale), " stale bytes from the frame pipe"});

    auto built = open(id, settings);
    std::shared_ptr<EncodeSession> session;
    {
        std::lock_guard lock(state_->mutex);
        if (!built) return built.error();
        session = std::move(built).value();
        if (state_->cancelWhileStarting) {
            // Dropped without beginning: the writer never wrote a byte.
            session.reset();
            return EncodeError::cancelled().error();
        }
        const EncodeStatus begun = session->begin();
        if (!begun) return begun.error().error();
        state_->session = session;
        state_->last = session;
        if (settings.video.frames) session->setTarget(*settings.video.frames);
    }
    return {};
}

foundation::Expected<std::shared_ptr<EncodeSession>, foundation::Error> EncodeController::open(
    const std::string& id, const EncodeSettings& settings) {
    // Shared with the thread that builds the session, which may outlive this call and the controller.
    struct Opening {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Built> built;
        std::exception_ptr failure;
        bool abandoned = false;
    };
    auto opening = std::make_shared<Opening>();
    auto context = std::make_shared<const Context>(Context{pipe_, &messenger_, idleTimeout_, options_});
    // Throws std::system_error when the thread cannot be made: the request fails for want of memory.
    std::thread thread([opening, context, id, settings] {
        foundation::nameThisThread(std::string(EncodeSession::kOpenThreadName));
        std::optional<Built> built;
        std::exception_ptr failure;
        try {
            built.emplace(build(*context, id, settings));
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock lock(opening->mutex);
        // Given up: what was built goes here, its partial file with it.
        if (opening->abandoned) return;
        opening->built = std::move(built);
        opening->failure = failure;
        opening->done.notify_all();
    });
    thread.detach();
    // However long the open takes while it works (sound read from a slow disk, a busy processor).
    const auto lookAtWork = [] {
        const foundation::ThreadsWork threads = foundation::workOfThreadsNamed(
            {EncodeSession::kOpenThreadName, EncodeSession::kEncoderThreadName});
        return WorkWatch::Seen{0, threads.cpuNanoseconds, threads.waitingForDisk};
    };
    WorkWatch work(lookAtWork(), std::chrono::steady_clock::now());
    std::unique_lock lock(opening->mutex);
    const auto opened = [&] { return opening->built || opening->failure; };
    bool stalled = false;
    while (!stalled && !opening->done.wait_for(lock, kOpenWatchInterval, opened)) {
        lock.unlock();
        stalled = work.stalled(lookAtWork(), true, std::chrono::steady_clock::now());
        lock.lock();
        stalled = stalled && !opened();
    }
    if (stalled) {
        // An encoder that does not open in that time never will (one of its threads could not start,
        // and it waits for it for ever): its thread is left behind, and its partial file removed.
        opening->abandoned = true;
        lock.unlock();
        Log::info("the encoder did not open in time; the encode is given up");
        foundation::HiddenPartialFile::discardAllOf(settings.output);
        return EncodeError::outOfMemory().error();
    }
    if (opening->failure) std::rethrow_exception(opening->failure);
    return std::move(*opening->built);
}

EncodeController::Built EncodeController::build(const Context& context, const std::string& id,
                                                const EncodeSettings& settings) {
    const Options& options = context.options;
    const ValidationStatus folder = Validate::existingFolder(settings.output, "output");
    if (!folder) return foundation::Error{folder.error().message};
    if (auto destination = foundation::checkDestination(settings.output, "output file"); !destination)
        return destination.error();

    std::unique_ptr<AudioSource> audioSource;
    if (settings.audio) {
        const ValidationStatus input = Validate::existingFile(settings.audio->input, "audio.input");
        if (!input) return foundation::Error{input.error().message};
        auto opened = options.openAudio ? options.openAudio(settings.audio->input)
                                        : AudioSourceOpener::open(settings.audio->input);
        if (!opened) return opened.error();
        audioSource = std::move(opened).value();
        // AAC carries two channels here: a source with more is read again already remixed by its
        // speaker layout, the way audio.process remixes, rather than by channel count alone.
        if (!options.openAudio && settings.audio->codec == AudioTrackCodec::aac &&
            audioSource->format().channels > 2) {
            auto remixed = AudioSourceOpener::open(settings.audio->input, 2);
            if (!remixed) return remixed.error();
            audioSource = std::move(remixed).value();
        }
    }

    Messenger& messenger = *context.messenger;
    auto onProgress = [&messenger, id, allocating = options.allocating](int64_t frames) {
        try {
            if (allocating) allocating("progress");
            messenger.encodeProgress(id, frames);
        } catch (const std::bad_alloc&) {
            // An event that cannot be made for want of memory is left out; the encode goes on.
        }
    };
    auto session = EncodeSession::make(id, settings, context.pipe, context.idleTimeout,
                                       std::move(audioSource), std::move(onProgress), options.writer);
    if (!session) return session.error().error();
    if (options.allocating) options.allocating("session");
    return std::move(session).value();
}

EncodeOutcome EncodeController::awaitFinish(const std::shared_ptr<EncodeSession>& session) {
    // Let go before the outcome is copied, which may run out of memory.
    session->waitUntilEnded();
    state_->release(session);
    return session->outcome();
}

void EncodeController::awaitFinish(const std::shared_ptr<EncodeSession>& session,
                                   std::function<void(const EncodeOutcome&)> done) {
    session->outcome([state = state_, session, done = std::move(done)](const EncodeOutcome& ended) {
        state->release(session);
        done(ended);
    });
}

void EncodeController::cancel() {
    std::shared_ptr<EncodeSession> session;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->isStarting) state_->cancelWhileStarting = true;
        session = state_->session;
    }
    if (!session) return;
    session->requestCancel();
    // Let go before anything that may run out of memory, so that the next start may begin.
    session->waitUntilEnded();
    released(session);
}

std::shared_ptr<EncodeSession> EncodeController::stop(std::chrono::milliseconds limit) {
    std::shared_ptr<EncodeSession> session;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->isStarting) state_->cancelWhileStarting = true;
        session = state_->session;
    }
    if (!session) return nullptr;
    if (session->requestCancelUnlessFinishing()) {
        if (!session->waitUntilEnded(limit)) return session;
    } else {
        // However long writing the movie out takes: its watchdog gives it up once it makes no
        // progress. Its encode.finish is answered before the shutdown answers what is left.
        session->waitUntilTold();
    }
    released(session);
    return nullptr;
}

void EncodeController::released(const std::shared_ptr<EncodeSession>& session) {
    state_->release(session);
    // A cancel that comes once the movie has been finished cannot undo it; the movie stays.
    if (const EncodeOutcome ended = session->outcome(); ended) {
        Log::info({"the cancel came after the export had already completed; kept ", ended->output});
    }
}

std::shared_ptr<EncodeSession> EncodeController::session() const {
    std::lock_guard lock(state_->mutex);
    return state_->session;
}

}  // namespace kiv::exporter
