#pragma once
// The exporter's current encode: at most one at a time. The controller starts an EncodeSession on
// the frame pipe, hands its outcome to whoever answers encode.finish, and cancels it on
// encode.cancel and at shutdown. It alone decides whether a new encode.start may begin.
//
// Its state is changed only under its own lock, in short stretches; the slow parts of a start
// (checking paths, opening the audio input, building the session) run without the lock, with two
// flags covering that gap. The server hands encode.start, encode.finish and encode.cancel to it one
// after another from one queue. For encode.finish the server reads session(), gives it the count
// with EncodeSession::setTarget and then waits for awaitFinish() apart from that queue, so a later
// encode.cancel still reaches a finishing encode.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/exporter/encode/encode_session.hpp"
#include "kiv/exporter/encode/frame_pipe.hpp"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/exporter/protocol/messenger.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::exporter {

class EncodeController {
  public:
    // Opens the audio input of an encode; blocks while the file is probed.
    using AudioOpener =
        std::function<foundation::Result<std::unique_ptr<AudioSource>>(const std::filesystem::path& input)>;

    // Seams for tests; the program uses the defaults.
    struct Options {
        media::MovieWriterOptions writer;
        AudioOpener openAudio;  // none: AudioSourceOpener::open
        // Called where an encode allocates, so that a test can make it run out of memory by
        // throwing std::bad_alloc: "session" once the session's writer and inputs are built, and
        // "progress" as each progress event is made. None: nothing is called.
        std::function<void(std::string_view point)> allocating;
    };

    // `pipe` is null when the program has no usable descriptor 3. `messenger` writes the progress
    // events (one that runs out of memory is left out) and must outlive the controller. The server
    // passes an idle timeout of 15 seconds.
    EncodeController(std::shared_ptr<FramePipe> pipe, Messenger& messenger, double idleTimeout,
                     Options options = {});
    // Cancels a running encode and waits for its end.
    ~EncodeController();
    EncodeController(const EncodeController&) = delete;
    EncodeController& operator=(const EncodeController&) = delete;

    // Returns once the movie is being written and its frames are read from the pipe. Errors carry
    // the text the host receives: no frame pipe, busy, the validation of "output" and "audio.input",
    // the audio input's, the session's construction and start errors, cancelled when a cancel came
    // while it was starting, and running out of memory when the encoder does not open within
    // EncodeSession::kStallLimit (its thread is left behind). Running out of memory (std::bad_alloc) is
    // thrown on, with the controller left as before the start: idle, and no partial file left.
    foundation::Status start(const std::string& id, const EncodeSettings& settings);

    // Waits for `session` to end and gives its outcome; the controller lets go of the session if it
    // is still the current one.
    EncodeOutcome awaitFinish(const std::shared_ptr<EncodeSession>& session);
    // The same without blocking: `done` runs once with the outcome, on the session's pump thread or
    // at once on this thread when the session has already ended.
    void awaitFinish(const std::shared_ptr<EncodeSession>& session,
                     std::function<void(const EncodeOutcome&)> done);

    // Marks a start in progress as cancelled, cancels the current session and waits until it has
    // ended (its pump stopped and its partial file removed). Returns at once when there is none.
    void cancel();
    // For the shutdown: a session still taking pictures is cancelled and waited for at most
    // `limit`; one that has taken every picture is let write its movie out and waited for as long
    // as it makes progress (EncodeSession::kStallLimit). The session that has not ended by then (an
    // encoder's thread that never returns) stays the current one and is given back; none when
    // everything ended.
    std::shared_ptr<EncodeSession> stop(std::chrono::milliseconds limit);

    // The current encode: from a successful start until its outcome has been taken by awaitFinish()
    // or cancel(); none otherwise.
    std::shared_ptr<EncodeSession> session() const;

  private:
    // Lets go of a session that ended on a cancel.
    void released(const std::shared_ptr<EncodeSession>& session);
    // Shared with the continuations of awaitFinish, which may run after the controller is gone.
    struct State {
        std::mutex mutex;
        std::shared_ptr<EncodeSession> session;
        bool isStarting = false;
        bool cancelWhileStarting = false;
        // The last session begun: a new one takes the frame pipe from it.
        std::shared_ptr<EncodeSession> last;

        // Forgets `ended` if it is still the current session.
        void release(const std::shared_ptr<EncodeSession>& ended);
    };

    using Built = foundation::Expected<std::shared_ptr<EncodeSession>, foundation::Error>;
    // What building a session needs, copied for the thread that builds it.
    struct Context {
        std::shared_ptr<FramePipe> pipe;
        Messenger* messenger;
        double idleTimeout;
        Options options;
    };

    // Builds the session on a thread of its own and waits for it as long as it works (WorkWatch: its
    // threads use the processor or wait for a disk): an encoder that does no work for
    // EncodeSession::kStallLimit fails for want of memory, its partial file removed and its thread
    // left behind. What the build throws is thrown on.
    Built open(const std::string& id, const EncodeSettings& settings);
    static Built build(const Context& context, const std::string& id, const EncodeSettings& settings);

    const std::shared_ptr<FramePipe> pipe_;
    Messenger& messenger_;
    const double idleTimeout_;
    const Options options_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kiv::exporter
