#include "kiv/player/ffmpeg_decoder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "kiv/player/start_seek.hpp"

namespace kiv::player {

namespace {

using foundation::UniqueFd;

std::string errnoText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// The thread's view of the stop pipe: readable (at its end) once the decoder is being released.
using StopSignal = std::shared_ptr<UniqueFd>;

enum class Wait { readable, stopped, failed };

Wait waitReadable(int fd, int stopFd, int& error) {
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Wait::failed;
        }
        if (entries[1].revents != 0) return Wait::stopped;
        if (entries[0].revents != 0) return Wait::readable;
    }
}

enum class Fill { full, end, stopped, failed };

// Reads until `bytes` is full; a frame cut short by the end of the stream is reported as the end.
Fill fillFrame(int fd, int stopFd, std::vector<uint8_t>& bytes, int& error) {
    size_t filled = 0;
    while (filled < bytes.size()) {
        switch (waitReadable(fd, stopFd, error)) {
            case Wait::readable:
                break;
            case Wait::stopped:
                return Fill::stopped;
            case Wait::failed:
                return Fill::failed;
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got == 0) {
            return Fill::end;
        } else if (errno != EINTR && errno != EAGAIN) {
            error = errno;
            return Fill::failed;
        }
    }
    return Fill::full;
}

// FFmpeg's error output, collected on a thread of its own while the frames are read, so that FFmpeg
// never stalls on a full error pipe while the decoder waits for frames.
struct ErrorOutput {
    std::mutex lock;
    std::condition_variable finished;
    std::string text;
    bool done = false;

    // All of it, once the pipe has ended (or the decoder is being released).
    std::string wait() {
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return done; });
        return text;
    }
};

// A read error ends the collection and keeps what was read.
void drainErrorOutput(UniqueFd errorPipe, StopSignal stop, std::shared_ptr<ErrorOutput> output) {
    char buffer[4096];
    for (;;) {
        int error = 0;
        if (waitReadable(errorPipe.get(), stop->get(), error) != Wait::readable) break;
        const ssize_t got = ::read(errorPipe.get(), buffer, sizeof buffer);
        if (got > 0) {
            const std::lock_guard guard(output->lock);
            output->text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    {
        const std::lock_guard guard(output->lock);
        output->done = true;
    }
    output->finished.notify_all();
}

// How FFmpeg ended, once it has: `success` for a clean exit, else a sentence naming the status.
struct ExitOutcome {
    bool success = false;
    std::string description;
};

// Nothing when the status cannot be learnt (the decoder is being released).
std::optional<ExitOutcome> waitForExit(int pidfd, int stopFd) {
    if (pidfd < 0) return std::nullopt;
    int error = 0;
    if (waitReadable(pidfd, stopFd, error) != Wait::readable) return std::nullopt;
    // WNOWAIT leaves the reaping to the decoder's owner, which may still need to signal the pid.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        if (info.si_status == 0) return ExitOutcome{true, {}};
        return ExitOutcome{false, "FFmpeg exited with status " + std::to_string(info.si_status)};
    }
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        return ExitOutcome{false, "FFmpeg was ended by signal " + std::to_string(info.si_status) + " (" +
                                      ::strsignal(info.si_status) + ")"};
    }
    return std::nullopt;
}

// The event that ends the stream. FFmpeg runs at "-loglevel error", so any error text (beyond its
// hardware probe, left out of `errorText`) means the movie could not be decoded, even when FFmpeg
// exits cleanly after a damaged stream. Without text, a failed exit is an error naming the status.
PlayerEvent endOfStreamEvent(const std::string& errorText, const std::optional<ExitOutcome>& exit) {
    if (!errorText.empty()) return PlayerEvent::error(errorText);
    if (exit && exit->success) return PlayerEvent::ended();
    if (exit) return PlayerEvent::error(exit->description);
    return PlayerEvent::ended();
}

struct DecoderThread {
    FrameSender sender;
    EventProxy proxy;
    uint64_t frameLength = 0;
    UniqueFd output;
    UniqueFd pidfd;
    StopSignal stop;
    std::shared_ptr<ErrorOutput> errorOutput;

    void post(PlayerEvent event) {
        // A loop that has ended refuses the event; the thread carries on until its next send fails.
        if (proxy) proxy(std::move(event));
    }

    // Everything the thread holds is released before it ends, the queue's producing end included, so
    // the consumer sees it disconnected.
    void finish() {
        proxy = nullptr;
        sender = FrameSender();
        output.reset();
    }

    void run() {
        uint64_t index = 0;
        for (;;) {
            DecodedVideoFrame frame{std::vector<uint8_t>(frameLength), index};
            int error = 0;
            const Fill fill = fillFrame(output.get(), stop->get(), frame.bytes, error);
            if (fill == Fill::failed) {
                post(PlayerEvent::error("Could not read decoded video from FFmpeg: " + errnoText(error)));
                return finish();
            }
            if (fill == Fill::stopped) return finish();
            if (fill == Fill::end) break;  // a partial last frame is dropped
            if (!sender.send(std::move(frame))) return finish();
            post(PlayerEvent::frameReady());
            ++index;
        }
        output.reset();
        const std::string text = errorOutputText(errorOutput->wait());
        post(endOfStreamEvent(text, waitForExit(pidfd.get(), stop->get())));
        finish();
    }
};

void decodeFrames(DecoderThread state) {
    ::pthread_setname_np(::pthread_self(), "kiv-video-decod");  // 15 bytes is Linux's limit
    try {
        state.run();
    } catch (const std::exception& error) {
        // Nothing may escape the thread; a frame buffer that cannot be allocated ends the stream.
        state.post(PlayerEvent::error(std::string("The video decoder stopped: ") + error.what()));
        state.finish();
    }
}

}  // namespace

std::vector<std::string> FfmpegDecoder::commandLine(const Arguments& options) {
    std::string program = options.ffmpeg.string();
    // Without a "/" the spawn would search PATH instead of running the file that was checked.
    if (program.find('/') == std::string::npos) program = "./" + program;
    std::error_code error;
    std::filesystem::path input = std::filesystem::absolute(options.input, error);
    if (error) input = options.input;
    std::vector<std::string> line = {program, "-hide_banner", "-loglevel", "error", "-hwaccel", "auto"};
    StartSeek seek = startSeek(program, input, options.start);
    line.insert(line.end(), seek.inputOptions.begin(), seek.inputOptions.end());
    line.insert(line.end(), {"-i", input.string()});
    // Pictures before the start are dropped before they are scaled and converted.
    std::string filters = "scale=" + std::to_string(options.width) + ":" + std::to_string(options.height) +
                          ":flags=bilinear,format=rgba";
    if (seek.dropBefore) filters = "trim=start=" + secondsText(*seek.dropBefore) + "," + filters;
    line.insert(line.end(), {"-map", "0:v:0", "-an", "-sn", "-dn", "-fps_mode", "passthrough", "-vf", filters,
                             "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
    return line;
}

PlayerResult<std::unique_ptr<FfmpegDecoder>> FfmpegDecoder::spawn(const Arguments& options, EventProxy proxy,
                                                                  const DecoderTestHooks& hooks) {
    foundation::SpawnOptions spawnOptions;
    spawnOptions.argv = commandLine(options);
    // FFmpeg reads commands from an interactive standard input; it must not take the host's.
    spawnOptions.stdinMode = foundation::StdioMode::null;
    spawnOptions.stdoutMode = foundation::StdioMode::pipe;
    spawnOptions.stderrMode = foundation::StdioMode::pipe;
    // Should the player die without its clean-up (SIGKILL), the kernel ends FFmpeg too.
    spawnOptions.endWithParent = true;
    auto spawned = foundation::spawnProcess(spawnOptions);
    if (!spawned.ok()) return PlayerError::wrapping("Could not launch FFmpeg", spawned.error());
    foundation::ChildProcess child = std::move(spawned).value();
    // From here on, every failure releases `child`, which kills and reaps FFmpeg.

    if (hooks.dropOutputPipe) child.stdoutPipe().reset();
    if (hooks.dropErrorPipe) child.stderrPipe().reset();
    UniqueFd output = std::move(child.stdoutPipe());
    if (!output) return PlayerError{"FFmpeg did not provide decoded video output", {}};
    UniqueFd errorPipe = std::move(child.stderrPipe());
    if (!errorPipe) return PlayerError{"FFmpeg did not provide error output", {}};

    // Opened before anyone can reap the child, so the pid it names is FFmpeg's.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

    int stopEnds[2];
    if (::pipe2(stopEnds, O_CLOEXEC) != 0) {
        return PlayerError{"The video decoder could not be started: " + errnoText(errno), {}};
    }
    auto stop = std::make_shared<UniqueFd>(stopEnds[0]);
    UniqueFd stopWriter(stopEnds[1]);

    const uint64_t frameLength = uint64_t{options.width} * options.height * 4;
    auto [sender, receiver] = makeFrameQueue(kFrameQueueCapacity);
    auto errorOutput = std::make_shared<ErrorOutput>();

    std::thread errorDrainer;
    std::thread thread;
    try {
        if (hooks.failThreadStart) throw std::system_error(EAGAIN, std::generic_category());
        errorDrainer = std::thread(drainErrorOutput, std::move(errorPipe), stop, errorOutput);
        thread =
            std::thread(decodeFrames, DecoderThread{std::move(sender), std::move(proxy), frameLength,
                                                    std::move(output), std::move(pidfd), stop, errorOutput});
    } catch (const std::system_error& error) {
        // FFmpeg is already running: stop it, and wake a drainer that did start before joining it.
        child.kill(SIGKILL);
        child.wait();
        stopWriter.reset();
        if (errorDrainer.joinable()) errorDrainer.join();
        return PlayerError{
            "The video decoder thread could not be started: " + errnoText(error.code().value()), {}};
    }
    return std::unique_ptr<FfmpegDecoder>(new FfmpegDecoder(std::move(receiver), std::move(child),
                                                            std::move(stopWriter), std::move(thread),
                                                            std::move(errorDrainer)));
}

FfmpegDecoder::FfmpegDecoder(FrameReceiver receiver, foundation::ChildProcess child, UniqueFd stopWriter,
                             std::thread thread, std::thread errorDrainer)
    : frameReceiver_(std::move(receiver)),
      child_(std::move(child)),
      thread_(std::move(thread)),
      stopWriter_(std::move(stopWriter)),
      errorDrainer_(std::move(errorDrainer)) {}

FfmpegDecoder::~FfmpegDecoder() {
    // The kill ends FFmpeg's output, the released queue fails a waiting send, and the closed stop pipe
    // wakes a read that another holder of FFmpeg's pipes would keep open: the join cannot hang.
    child_.kill(SIGKILL);
    child_.wait();
    frameReceiver_.release();
    stopWriter_.reset();
    if (thread_.joinable()) thread_.join();
    if (errorDrainer_.joinable()) errorDrainer_.join();
}

std::optional<DecodedVideoFrame> FfmpegDecoder::takeFrame() {
    return frameReceiver_.tryReceive().frame;
}

}  // namespace kiv::player
