#pragma once
// The player's state and what the event loop does with each event: start on the first resume, pace
// and upload each decoded frame, draw on redraws, follow resizes, end on close or at the stream's end.
#include <SDL2/SDL.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kiv/player/arguments.hpp"
#include "kiv/player/ffmpeg_decoder.hpp"
#include "kiv/player/preview_gpu.hpp"
#include "kiv/player/sdl_handles.hpp"

namespace kiv::player {

using SteadyTime = std::chrono::steady_clock::time_point;

// Timing seen from outside, for the benchmark: each presented frame with the time it was due and the
// time its present returned, and each uploaded frame that a later upload replaced before any redraw.
struct PlaybackObserver {
    std::function<void(uint64_t index, SteadyTime due, SteadyTime presented)> presented;
    std::function<void(uint64_t index)> replaced;
};

class EventLoop;

class PreviewApp {
  public:
    PreviewApp(Arguments options, EventProxy proxy, PlaybackObserver observer = {});
    // Releases the fields in declaration order: the window closes before FFmpeg is stopped.
    ~PreviewApp();
    PreviewApp(const PreviewApp&) = delete;
    PreviewApp& operator=(const PreviewApp&) = delete;

    // Window, GPU, "ready", FFmpeg. On failure nothing is kept and the window closes.
    PlayerStatus start();

    void onResume(EventLoop& loop);
    void onPlayerEvent(const PlayerEvent& event, EventLoop& loop);
    void onWindowEvent(const SDL_WindowEvent& event, EventLoop& loop);
    // Draws now when a redraw was asked for; the loop calls it after each event.
    void redrawIfRequested();
    void requestRedraw() { redrawRequested_ = true; }

    uint64_t displayed() const { return displayed_; }

  private:
    void onFrameReady(EventLoop& loop);
    void redraw();

    Arguments options_;
    EventProxy proxy_;
    WindowHandle window_;
    std::unique_ptr<PreviewGpu> gpu_;
    std::unique_ptr<FfmpegDecoder> decoder_;
    std::optional<SteadyTime> startedAt_;
    uint64_t displayed_ = 0;

    bool redrawRequested_ = false;
    struct Uploaded {
        uint64_t index;
        SteadyTime due;
    };
    std::optional<Uploaded> notYetPresented_;
    PlaybackObserver observer_;
};

// The window library's event loop on the main thread, with a proxy that any thread can post
// PlayerEvents through; they are handled in the order posted.
class EventLoop {
  public:
    static PlayerResult<std::unique_ptr<EventLoop>> create();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // SIGINT, SIGTERM, SIGHUP and SIGQUIT end the player by that signal, with no further status line,
    // once FFmpeg is stopped and reaped: while a loop exists the signal quits it as a close would,
    // otherwise (no FFmpeg can run then) the process ends at once. Called first in the program's
    // entry, before any thread starts.
    static void endOnSignals();
    // The ending signal taken (0 when none): the entry ends the process by it once the loop is gone.
    static int takenSignal();

    EventProxy proxy();
    // Runs until exit() is called from a handler.
    void run(PreviewApp& app);
    void exit() { exitRequested_ = true; }
    // True when a quit or a window close is waiting in the queue; the events stay there.
    bool closeWaiting();

  private:
    struct Posted {
        std::mutex lock;
        std::deque<PlayerEvent> events;
        uint32_t wakeType = 0;
        bool closed = false;
    };
    EventLoop() = default;
    // Takes the quit and window events already waiting in the queue and handles them now.
    void handleWaitingWindowEvents(PreviewApp& app);
    std::shared_ptr<Posted> posted_;
    bool exitRequested_ = false;
};

// The whole program after its command line: create the loop, play, tear down. The exit status.
int runPlayer(const Arguments& options, const PlaybackObserver& observer = {});
// The program's entry.
int playerMain(int argc, const char* const* argv);

}  // namespace kiv::player
